/*
 * Talks to a space over HTTP: HttpSpacePrimitives turns each file operation into a request, sends
 * it through a pooled libcurl client and maps the status and headers of the answer to a result or
 * a SpaceError. An operation goes through exchange, which calls send_once and, after a 401, signs
 * in again through authenticate_blocking and sends once more. Sign-in posts a form, follows
 * same-origin redirects and yields a token, which becomes a cookie named after the server's host,
 * port and path. The URL code supplies those parts and the origin check. The credential is the
 * state that requests and sign-in share, guarded by a reader-writer lock.
 */
#include "server-common/space/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server-common/ascii.hpp"
#include "server-common/curl_transfer.hpp"
#include "server-common/http_header.hpp"
#include "server-common/revision.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::space {

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the HTTP client sends it.
struct ClientRequest {
    // A view, as is the body: the text behind both must outlive the call to send, while the URL
    // and headers are owned here.
    std::string_view method;
    std::string url;
    HeaderList headers;
    // Empty optional means no body at all; an engaged but empty view is a body of zero bytes,
    // which is how an empty file is written.
    std::optional<std::string_view> body;
};

// One answer: the status, the headers of the final response as received
// (names as sent, values without surrounding blanks), the whole body, and the
// absolute URL a redirect points to.
struct ClientAnswer {
    // Has to be a long, because curl writes the response code through a pointer to long.
    long status = 0;
    HeaderList headers;
    std::string body;
    std::optional<std::string> redirect_url;

    // The first value of the header, names compared without regard to ASCII case.
    const std::string* header(std::string_view name) const {
        // The pointer returned refers into this answer's header list, so it is valid only while
        // the answer lives and its headers are unchanged. Null means the header is absent, which
        // differs from a header with an empty value.
        for (const auto& [key, value] : headers) {
            if (ascii::iequals(key, name)) return &value;
        }
        return nullptr;
    }
};

namespace {

// Turns the shared initialiser's false into an exception, so that the Client constructor either
// yields a usable client or throws; authenticate_blocking catches this and reports it as text.
void init_curl_once() {
    if (!common::init_curl_once()) throw std::runtime_error("failed to build HTTP client");
}

// Curl may deliver one body in many pieces, so each is appended to the answer's string. The byte
// count must be returned in full: any other number makes curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Header lines of every response curl reads arrive here, including interim
// ones (100 Continue); a status line starts the list afresh so that only the
// final response's headers remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    // The list is the headers field of the answer that send is filling, passed through the
    // header_data option.
    auto& headers = *static_cast<HeaderList*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The first colon splits name from value, so "X-A: b:c" gives "X-A" and "b:c". Lines without a
    // name, such as the blank line that ends the headers, are skipped but still reported as
    // consumed, since a smaller count would abort the transfer.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = ascii::trim_ows(line.substr(colon + 1));
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

// Lets a unique_ptr own a whole curl header list; freeing the head frees the entire chain, so the
// early returns in send need no cleanup of their own.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A blocking HTTP client over libcurl. Easy handles are not safe for
// concurrent use, so each request takes one from a small pool and gives it
// back afterwards; a handle keeps its open connections, so requests reuse
// them. The DNS cache and TLS sessions are shared between the handles through
// a share handle guarded by one mutex per kind of data. Safe for concurrent
// use from multiple threads.
class Client {
  public:
    // Sets up the share handle before any easy handle exists. Curl gets the address of this object
    // as callback data, so a client must stay where it was constructed.
    explicit Client(long timeout_ms) : timeout_ms_(timeout_ms) {
        init_curl_once();
        share_ = curl_share_init();
        if (!share_) throw std::runtime_error("failed to build HTTP client");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // Idle handles go first because they remain attached to the share, and curl refuses to free a
    // share still in use. The mutexes outlive both steps, since members are destroyed after this
    // body, and curl may call the lock callbacks while it cleans up. No request may be running by
    // then.
    ~Client() {
        for (CURL* easy : idle_) curl_easy_cleanup(easy);
        curl_share_cleanup(share_);
    }

    // A copy would hold the same share and pooled handles, free them twice, and leave curl's
    // callbacks pointing at the first object.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The answer, or the transport failure's text. A header value that is not
    // writable (http_header.hpp: a line break, NUL or other control byte) is
    // refused before anything is sent (its value is not
    // shown: it may be a credential).
    std::expected<ClientAnswer, std::string> send(const ClientRequest& request) {
        std::unique_ptr<curl_slist, SlistDeleter> list;
        // On failure curl returns null and leaves the old list intact, still owned by the pointer.
        // On success it returns the head, which is the same address from the second line on, so
        // ownership is released before the reset; resetting directly would free the list just
        // extended.
        auto append = [&](const std::string& line) {
            curl_slist* grown = curl_slist_append(list.get(), line.c_str());
            if (!grown) return false;
            list.release();
            list.reset(grown);
            return true;
        };
        // The check covers each header before a handle is taken. An empty value needs the
        // semicolon form because curl reads "Name:" with nothing after it as an order to leave
        // that header out, which is what the "Expect:" line further down relies on.
        for (const auto& [name, value] : request.headers) {
            if (!http_header::is_writable_value(value)) {
                return std::unexpected(fmt::format("invalid value for header {}", name));
            }
            // "Name;" is curl's form for a header with an empty value.
            if (!append(value.empty() ? name + ";" : name + ": " + value))
                return std::unexpected("out of memory");
        }
        // No "Expect: 100-continue" round trip before a body.
        if (!append("Expect:")) return std::unexpected("out of memory");

        // Declared after the header list, so on return the handle is reset before the list it
        // points to is freed. Taking it this late also means a refused header never uses up a
        // handle.
        Lease lease(*this);
        if (!lease.easy) return std::unexpected("failed to create an HTTP handle");
        CURL* easy = lease.easy;
        ClientAnswer answer;
        // Zero-filled so that an empty first byte shows that curl wrote no detail; the generic
        // text for the error code is used then.
        std::array<char, CURL_ERROR_SIZE> error{};
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        // Limits the whole transfer in milliseconds, from connecting to the last byte of the body,
        // not just the wait for a connection.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms_);
        common::set_transfer_options(easy, {.error_buffer = error.data(),
                                            .on_header = &on_header,
                                            .header_data = &answer.headers,
                                            .on_body = &on_body,
                                            .body_data = &answer.body,
                                            .headers = list.get()});
        const std::string method(request.method);
        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            // Replaces only the verb. Whether a body is sent is decided by the POST options below,
            // so PUT goes out as a POST-style transfer with another verb, and DELETE without a
            // body as a plain request.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (request.body) {
            // Never a null pointer: curl would then read the body from stdin.
            const char* data = request.body->empty() ? "" : request.body->data();
            // The explicit size lets the body contain NUL bytes; without it curl would measure the
            // data with strlen.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->size()));
            // Curl keeps this pointer and does not copy the data, unlike the URL and method
            // strings, so the caller's buffer must stay unchanged until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
        }
        const CURLcode code = curl_easy_perform(easy);
        // Covers transport failures such as a failed connection or a timeout. Judging the HTTP
        // status is left to the callers.
        if (code != CURLE_OK) {
            return std::unexpected(
                std::string(error[0] != '\0' ? error.data() : curl_easy_strerror(code)));
        }
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        char* redirect = nullptr;
        // The string belongs to the easy handle and would be lost once the lease gives it back, so
        // it is copied. Curl has already resolved a relative Location against the request URL.
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
            answer.redirect_url = std::string(redirect);
        }
        return answer;
    }

  private:
    // An easy handle taken from the pool for one request.
    struct Lease {
        // Ties the handle to a scope, so each way out of send gives it back. The handle is null
        // when curl could not create one, and then the destructor has nothing to return.
        explicit Lease(Client& owner) : client(owner), easy(owner.acquire()) {}
        ~Lease() {
            if (easy) client.release(easy);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Client& client;
        CURL* easy;
    };

    // Bounds the handles kept for reuse, not the requests that may run at once: with six requests
    // in flight there are six handles, and if the pool was empty the first four to finish are kept
    // and the other two freed.
    static constexpr std::size_t kMaxIdle = 4;

    // Curl calls this around its use of the shared DNS and TLS session data. The access kind is
    // ignored, so readers exclude each other too; that keeps unlock simple, as it is not told
    // which kind was taken.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Client*>(user)->locks_[lock_index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Client*>(user)->locks_[lock_index(data)].unlock();
    }
    static std::size_t lock_index(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        // Keeps the index inside the array should the running libcurl pass a kind of data outside
        // the range known here. Lock and unlock both go through this function, so they always pick
        // the same mutex.
        return index < CURL_LOCK_DATA_LAST ? index : 0;
    }

    // Takes the most recently returned handle, whose connections are the likeliest to be still
    // open. A new handle is created after the mutex is released, so a slow curl_easy_init does not
    // hold up other requests; the result may be null.
    CURL* acquire() {
        {
            std::lock_guard guard(pool_mutex_);
            if (!idle_.empty()) {
                CURL* easy = idle_.back();
                idle_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* easy) {
        // Reset drops the options (which point into the finished request)
        // and keeps the handle's open connections.
        curl_easy_reset(easy);
        // The reset above needs no lock, since the handle still belongs to this request alone;
        // only the pool itself is guarded.
        std::lock_guard guard(pool_mutex_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(easy);
            return;
        }
        curl_easy_cleanup(easy);
    }

    const long timeout_ms_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex pool_mutex_;
    std::vector<CURL*> idle_;
};

// ---- URLs --------------------------------------------------------------------

namespace {

// The parts of an absolute URL that name a server, read by the WHATWG URL
// rules for what this client meets: the scheme and host lower-cased, a port
// equal to the scheme's default dropped, '\' read as '/' in special schemes,
// user information skipped, dot segments of the path resolved.
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;  // an explicit non-default port
    std::string path;
};

// Serves three purposes: parse_url drops a port equal to this one, same_origin fills in a missing
// port from it, and is_special treats a scheme listed here as special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode host names become their ASCII (punycode) form, as browsers send them.
std::optional<std::string> domain_to_ascii(const std::string& host) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // An output that does not fit is reported by ICU as a failure status, and the host is then
    // refused rather than cut short.
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL rules.
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                  UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                  UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Both results count: the status tells of failures of the call, while info.errors holds
    // problems found in the name itself. A bit outside the ignored set refuses the host.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// With domain set, each control byte, space, DEL and "%" is forbidden. Without it, only NUL, tab,
// line breaks, space and the listed punctuation are, so that an opaque host of a non-special
// scheme may keep its escapes and other control bytes.
bool is_forbidden_host_byte(unsigned char c, bool domain) {
    if (c <= 0x20 || c == 0x7f)
        return domain || c == 0x20 || c == 0 || c == '\t' || c == '\n' || c == '\r';
    constexpr std::string_view kForbidden = "#/:<>?@[\\]^|";
    if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return domain && c == '%';
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
    // Only the character set of a bracketed address is checked, not its structure, and it is not
    // brought to a canonical form: two spellings of one IPv6 address stay different hosts.
    if (text.starts_with('[')) {
        if (!text.ends_with(']')) return std::nullopt;
        const auto inner = text.substr(1, text.size() - 2);
        if (inner.empty() || !std::ranges::all_of(inner, [](char c) {
                return is_ascii_digit(c) || ascii::hex_value(c) >= 0 || c == ':' || c == '.';
            })) {
            return std::nullopt;
        }
        return ascii::to_lower(text);
    }
    if (!special) {
        for (unsigned char c : text) {
            if (c != '%' && is_forbidden_host_byte(c, false)) return std::nullopt;
        }
        return std::string(text);
    }
    // Decoding comes first and the forbidden-byte check last, so an escape cannot bring in a
    // separator: "a%2Fb" becomes "a/b" and is refused. In between, "b%C3%BCcher.example" becomes
    // "bücher.example" and then "xn--bcher-kva.example". A "%" left after decoding is refused as
    // well.
    std::string host = ascii::percent_decode_lenient(text);
    if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        auto ascii_form = domain_to_ascii(host);
        if (!ascii_form) return std::nullopt;
        host = std::move(*ascii_form);
    }
    host = ascii::to_lower(host);
    for (unsigned char c : host) {
        if (is_forbidden_host_byte(c, true)) return std::nullopt;
    }
    return host;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || ascii::iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    return segment == ".." || ascii::iequals(segment, ".%2e") || ascii::iequals(segment, "%2e.") ||
           ascii::iequals(segment, "%2e%2e");
}

// Bytes of a path segment that a URL writes percent-encoded.
bool in_path_encode_set(unsigned char c) {
    constexpr std::string_view kSet = " \"#<>?`{}";
    return c < 0x20 || c >= 0x7f || kSet.find(static_cast<char>(c)) != std::string_view::npos;
}

// Walks the segments and uses the vector as a stack: "/a/b/../c" pushes a and b, pops b, pushes c
// and gives "/a/c". A ".." with nothing left to pop is dropped, so the path cannot climb above its
// root.
std::string parse_path(std::string_view text, bool special) {
    if (text.empty()) return special ? "/" : "";
    std::string normalised(text);
    if (special) std::ranges::replace(normalised, '\\', '/');
    std::string_view rest(normalised);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::vector<std::string> segments;
    while (true) {
        const auto slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = last ? rest : rest.substr(0, slash);
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end names a folder, so an empty segment is pushed to keep the
            // final slash: "/a/b/.." becomes "/a/", not "/a".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            for (unsigned char c : segment) {
                if (in_path_encode_set(c)) {
                    encoded += fmt::format("%{:02X}", c);
                } else {
                    encoded.push_back(static_cast<char>(c));
                }
            }
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path.empty() ? "/" : path;
}

// Splits the text in the order scheme, authority, path, and returns nothing when it is not an
// absolute URL. "localhost:3000" does parse: the scheme is "localhost", the path "3000" and the
// host empty, because a scheme is whatever valid name stands before the first colon.
std::optional<Url> parse_url(std::string_view input) {
    // Surrounding C0 controls and spaces are dropped, tabs and line breaks
    // removed wherever they are.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                   std::string_view("+-.").contains(text[colon]))) {
        ++colon;
    }
    if (colon == text.size() || text[colon] != ':') return std::nullopt;

    Url url;
    url.scheme = ascii::to_lower(std::string_view(text).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // Query and fragment play no part in naming the server.
    rest = rest.substr(0, rest.find_first_of("?#"));

    const std::string_view separators = special ? "/\\" : "/";
    const bool has_authority = special || rest.starts_with("//");
    if (!has_authority) {
        url.path = std::string(rest);
        return url;
    }
    const auto authority_start = rest.find_first_not_of(separators);
    if (special) {
        rest = authority_start == std::string_view::npos ? std::string_view()
                                                         : rest.substr(authority_start);
    } else {
        rest.remove_prefix(2);
    }
    const auto authority_end = rest.find_first_of(separators);
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last "@" ends the user information, so a password containing "@" does not spill into the
    // host: "u:p@q@h" yields h.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // An IPv6 address contains colons itself, so the search for the port starts at the closing
    // bracket: in "[::1]:8080" the bracket is at 4 and the colon at 5, giving "[::1]" and "8080".
    const auto port_colon =
        authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
    if (port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    auto host = parse_host(host_text, special);
    if (!host || (host->empty() && special && url.scheme != "file")) return std::nullopt;
    url.host = std::move(*host);
    // A colon with no digits after it counts as no port. The range is checked after each digit, so
    // a long digit string is refused before the 32-bit value can overflow.
    if (port_text && !port_text->empty()) {
        if (!std::ranges::all_of(*port_text, is_ascii_digit)) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : *port_text) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    url.path = parse_path(path, special);
    return url;
}

// Scheme, host and port (explicit or the scheme's default) are all equal.
bool same_origin(const Url& a, const Url& b) {
    // Filling in the default makes an unset port equal to the explicit one. URLs without a host
    // never match, not even themselves, so a text such as "localhost:3000" has no origin that a
    // redirect could share.
    auto port = [](const Url& url) { return url.port ? url.port : default_port(url.scheme); };
    return a.scheme == b.scheme && a.host == b.host && port(a) == port(b) && !a.host.empty();
}

// The URL for a log line: user information (it may hold a password) is
// replaced by "[redacted]".
std::string redact_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority_start = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority_start);
    const auto at = url.substr(authority_start, authority_end - authority_start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}[redacted]{}", url.substr(0, authority_start),
                       url.substr(authority_start + at));
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------

std::string percent_encode(std::string_view bytes) {
    // Encodes every byte but ASCII letters and digits, so "a-b c" becomes "a%2Db%20c". A space is
    // "%20", never "+", which lets the same function serve both form fields and URL paths. Three
    // bytes per input byte is the worst case reserved.
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c))) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Encodes each segment by itself and keeps the slashes as separators: "Notes/My Page.md" becomes
// "Notes/My%20Page%2Emd". An empty name gives an empty string, which fetch_file_list uses to
// address the root.
std::string encode_page_uri(std::string_view name) {
    std::string out;
    out.reserve(name.size() * 3);
    while (true) {
        const auto slash = name.find('/');
        out += percent_encode(name.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        name.remove_prefix(slash + 1);
    }
    return out;
}

namespace {

struct StatusReason {
    long status;
    std::string_view reason;
};

// The reason phrases of the registered status codes, ordered by code.
constexpr StatusReason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The binary search in reason_phrase needs this order; an entry added in the wrong place stops the
// build instead of making lookups miss.
static_assert(std::ranges::is_sorted(kReasons, {}, &StatusReason::status));

std::string_view reason_phrase(long status) {
    // The search stops at the first code not below the status, so equality must still be checked:
    // 306 lands on 307 and counts as unknown.
    auto it = std::ranges::lower_bound(kReasons, status, {}, &StatusReason::status);
    if (it == std::end(kReasons) || it->status != status) return "<unknown status code>";
    return it->reason;
}

}  // namespace

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Replaces each code point that is not a letter, a number or "_" by a single "_", whatever its
// length in bytes, so "localhost:3000" becomes "localhost_3000". Different inputs can give the
// same slug, as with "a-b" and "a.b".
std::string slug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto c = static_cast<UChar32>(unicode::next_code_point(text, pos));
        const auto type = u_charType(c);
        const bool keep = c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                          type == U_OTHER_NUMBER;
        // A replacement character stands for an invalid sequence, never kept.
        if (keep && c != 0xFFFD) {
            out.append(text.substr(start, pos - start));
        } else {
            out.push_back('_');
        }
    }
    return out;
}

std::string auth_cookie_header(std::string_view server_url, std::string_view token) {
    const auto url = parse_url(server_url);
    if (!url) return fmt::format("auth_={}", token);
    std::string host_part = url->host;
    if (url->port) host_part += fmt::format(":{}", *url->port);
    std::string_view path = url->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::string host_name = "auth_" + slug(host_part);
    const std::string scoped_name = host_name + slug(path);
    if (scoped_name == host_name) return fmt::format("{}={}", host_name, token);
    return fmt::format("{}={}; {}={}", scoped_name, token, host_name, token);
}

namespace {

// Accepts tab and printable ASCII. An empty value passes, so callers see it as present but empty.
bool is_visible_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

// Takes in 206 as well, so read_file_range has to look for that status before it asks this
// question.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Leaves out 300, 304 and 305, which are 3xx codes but do not tell a client to repeat its request
// at another URL.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of the first "auth_" cookie set by the answer.
std::optional<std::string> auth_token(const ClientAnswer& answer) {
    for (const auto& [name, value] : answer.headers) {
        if (!ascii::iequals(name, "set-cookie") || !is_visible_text(value) ||
            !value.starts_with("auth_"))
            continue;
        // Cuts off attributes such as Path at the first ";" and takes what follows the first "=":
        // "auth_x=abc; Path=/" yields "abc". A token may itself contain "=", since only the first
        // one splits. A cookie without "=" is passed over for the next.
        const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

// Signs in with a client of its own, apart from the one that carries file requests. It blocks
// until done; the ten-second limit holds for each request, so a chain of redirects can take
// longer. Errors come back as text for the caller to log.
std::expected<std::string, std::string> authenticate_blocking(std::string_view server_url,
                                                              std::string_view username,
                                                              std::string_view password) {
    std::optional<Client> client;
    try {
        client.emplace(10'000);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("HTTP client error: {}", e.what()));
    }
    // The request's body is a view into this string, so it must stay alive across the redirect
    // loop, where a 307 or 308 sends the same form again.
    const std::string form =
        fmt::format("username={}&password={}", percent_encode(username), percent_encode(password));
    ClientRequest request{
        .method = "POST",
        .url = fmt::format("{}/.auth", server_url),
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = form,
    };
    // Each redirect target is compared with this first origin, not with the previous hop, so a
    // chain cannot drift away step by step.
    const auto origin = parse_url(request.url);
    constexpr int kMaxRedirects = 10;
    ClientAnswer answer;
    for (int redirects = 0;; ++redirects) {
        auto sent = client->send(request);
        if (!sent) return std::unexpected(fmt::format("Auth request failed: {}", sent.error()));
        answer = std::move(*sent);
        // A redirect status without a usable URL ends the loop like a final answer, and the status
        // check after the loop then reports it as failed.
        if (!is_redirect(answer.status) || !answer.redirect_url) break;
        // The form carries the password: it goes to the origin it was meant
        // for and nowhere else, and never from https to http.
        const auto target = parse_url(*answer.redirect_url);
        if (!origin || !target || !same_origin(*origin, *target)) {
            spdlog::warn(
                "[http] Sign-in redirected to another origin; the redirect is not followed");
            // The redirect answer stays the final one, so the sign-in ends with an error such as
            // "Auth failed: 302 Found".
            break;
        }
        // Checked before the next hop is taken: ten redirects are followed, and the eleventh
        // redirect answer is an error.
        if (redirects == kMaxRedirects)
            return std::unexpected("Auth request failed: too many redirects");
        request.url = *answer.redirect_url;
        // These three continue as a GET without form or content type. A 307 or 308 changes only
        // the URL, so the POST is repeated with its body.
        if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
            request.method = "GET";
            request.body.reset();
            request.headers.clear();
        }
    }

    const auto token = auth_token(answer);
    if (!is_success(answer.status))
        return std::unexpected(fmt::format("Auth failed: {}", status_text(answer.status)));
    // Parsed without exceptions: a body that is not JSON gives a discarded value, is_object is
    // false, and the cookie alone decides. A success status can still carry a refusal as an object
    // whose status is "error", so the body is read before the token is accepted.
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_object()) {
        const auto status = body.find("status");
        if (status != body.end() && status->is_string() && status->get<std::string>() == "error") {
            const auto error = body.find("error");
            if (error != body.end() && error->is_string())
                return std::unexpected(error->get<std::string>());
            return std::unexpected("Authentication failed");
        }
    }
    if (!token) return std::unexpected("No auth cookie in response");
    return *token;
}

}  // namespace http

// ---- HttpSpacePrimitives -----------------------------------------------------

namespace {

// Limits each transfer of a file operation. One that meets a 401 and signs in again can take two
// such transfers plus the sign-in.
constexpr long kRequestTimeoutMs = 30'000;

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Status rule of every operation but reconcile, for a status outside 2xx.
SpaceError status_error(std::string_view op, long status) {
    // The default branch gives a write error for reads as well, and also takes in 3xx answers. The
    // operation name appears only in the messages for 403 and the default.
    switch (status) {
        case 401:
            return SpaceError::unauthorized();
        case 403:
            return SpaceError::read_only(
                fmt::format("{} refused: {}", op, http::status_text(status)));
        case 404:
            return SpaceError::not_found();
        case 412:
            return SpaceError::precondition_failed();
        default:
            return SpaceError::write_error(
                fmt::format("{} failed: {}", op, http::status_text(status)));
    }
}

// A header's first value, when it is visible ASCII text.
std::optional<std::string_view> text_header(const http::ClientAnswer& answer,
                                            std::string_view name) {
    // The result is a view into the answer and must not outlive it. Only the first header of the
    // name is looked at, so an unusable first value hides a usable second one.
    const std::string* value = answer.header(name);
    if (!value || !http::is_visible_text(*value)) return std::nullopt;
    return *value;
}

// An optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> parse_i64(std::string_view text, bool allow_minus) {
    // A "+" is accepted whether or not a minus is: "+5" gives 5, while "-5" gives a value only
    // with allow_minus. The sign must be followed by at least one digit.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, http::is_ascii_digit)) return std::nullopt;
    // The "+" is left out because from_chars does not accept it. The minus is put back before
    // conversion rather than applied afterwards, so the lowest 64-bit value, whose magnitude does
    // not fit as a positive number, still parses.
    const std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Metadata from an answer's headers; each missing or unusable value takes its
// default. The first of two alternative headers that is present decides.
FileMeta parse_file_meta(std::string_view name, const http::ClientAnswer& answer) {
    FileMeta meta;
    meta.name = std::string(name);
    // A missing, malformed or out-of-range number becomes 0, so a zero here does not prove that
    // the server sent one.
    auto number = [&](std::string_view header) -> std::int64_t {
        const auto value = text_header(answer, header);
        return value ? parse_i64(*value, true).value_or(0) : 0;
    };
    meta.created = number("X-Created");
    meta.lastModified = number("X-Last-Modified");
    // Chosen by presence, not by usability: when X-Content-Type is there but holds unprintable
    // bytes, the type becomes "application/octet-stream" and Content-Type is not consulted.
    const std::string_view type_header =
        answer.header("X-Content-Type") ? "X-Content-Type" : "Content-Type";
    meta.contentType =
        std::string(text_header(answer, type_header).value_or("application/octet-stream"));
    meta.size = number(answer.header("X-Content-Length") ? "X-Content-Length" : "Content-Length");
    // Without a usable header the file counts as read-only, the more cautious of the two ways to
    // be wrong.
    meta.perm = std::string(text_header(answer, "X-Permission").value_or("ro"));
    return meta;
}

std::optional<std::string> etag_hash(const http::ClientAnswer& answer) {
    // No hash is a normal outcome, not an error: the callers pass the empty optional on with the
    // file or the write result.
    const auto etag = text_header(answer, "ETag");
    if (!etag) return std::nullopt;
    return hash_from_etag(*etag);
}

}  // namespace

// One operation's request before the common headers are added.
struct HttpSpacePrimitives::Outgoing {
    // Name, method and body are views that must last through exchange, which may send the same
    // operation twice.
    std::string_view method;
    std::string_view name;
    http::HeaderList headers;
    std::optional<std::string_view> body;
};

// Without sign-in data a 401 is handed back at once as an error. Creation through a shared_ptr
// matters because with_client_headers calls shared_from_this, which needs one that already owns
// the object.
std::shared_ptr<HttpSpacePrimitives> HttpSpacePrimitives::create(
    std::string base_url, std::optional<AuthCredential> credential) {
    return std::make_shared<HttpSpacePrimitives>(PassKey{}, std::move(base_url),
                                                 std::move(credential), std::nullopt);
}

std::shared_ptr<HttpSpacePrimitives> HttpSpacePrimitives::create_with_reauth(
    std::string base_url, std::optional<AuthCredential> credential, std::string server_url,
    std::string username, std::string password) {
    // The server URL loses its trailing slashes because sign-in appends "/.auth" to it, and it is
    // kept apart from the base URL, which may be a different address.
    ReAuthInfo reauth{without_trailing_slashes(std::move(server_url)), std::move(username),
                      std::move(password)};
    return std::make_shared<HttpSpacePrimitives>(PassKey{}, std::move(base_url),
                                                 std::move(credential), std::move(reauth));
}

HttpSpacePrimitives::HttpSpacePrimitives(PassKey, std::string base_url,
                                         std::optional<AuthCredential> credential,
                                         std::optional<ReAuthInfo> reauth)
    : base_url_(without_trailing_slashes(std::move(base_url))),
      reauth_(std::move(reauth)),
      client_(std::make_unique<http::Client>(kRequestTimeoutMs)),
      credential_(std::move(credential)) {}

// Defined here because destroying client_ needs the complete http::Client type, which this source
// file defines.
HttpSpacePrimitives::~HttpSpacePrimitives() = default;

// Changes this object and returns it, not a copy. The two fields are read without a lock by write,
// delete and reconcile, so set them before other threads use the object. An empty optional leaves
// the header out.
std::shared_ptr<HttpSpacePrimitives> HttpSpacePrimitives::with_client_headers(
    std::optional<std::string> client_id, std::optional<std::string> source) {
    client_id_ = std::move(client_id);
    source_ = std::move(source);
    return shared_from_this();
}

std::expected<http::ClientAnswer, SpaceError> HttpSpacePrimitives::send_once(
    const Outgoing& outgoing) {
    http::ClientRequest request;
    request.method = outgoing.method;
    request.url = base_url_ + "/" + http::encode_page_uri(outgoing.name);
    spdlog::debug("[http] {} {}", outgoing.method, http::redact_userinfo(request.url));
    request.headers.emplace_back("X-Sync-Mode", "true");
    {
        // The credential is copied into the request under a shared lock that ends before the
        // network call, so a slow transfer does not keep try_reauth from storing a new one.
        std::shared_lock lock(credential_mutex_);
        if (credential_ && credential_->kind == AuthCredential::Kind::Bearer) {
            request.headers.emplace_back("Authorization", "Bearer " + credential_->value);
        } else if (credential_) {
            const std::string_view value = credential_->value;
            spdlog::debug("[http] Sending Cookie header: {}=<jwt>",
                          value.substr(0, value.find('=')));
            request.headers.emplace_back("Cookie", credential_->value);
        }
    }
    request.headers.insert(request.headers.end(), outgoing.headers.begin(), outgoing.headers.end());
    request.body = outgoing.body;
    auto answer = client_->send(request);
    // A transport failure has no status, so it is reported as a write error whatever the operation
    // was.
    if (!answer) return std::unexpected(SpaceError::write_error(std::move(answer.error())));
    return std::move(*answer);
}

// Retries at most once, and only after a 401 followed by a successful sign-in. Transport failures
// are returned without a retry. The second attempt builds its headers anew in send_once and so
// picks up the new credential; if it meets a 401 again, that answer goes to the caller.
std::expected<http::ClientAnswer, SpaceError> HttpSpacePrimitives::exchange(
    const Outgoing& outgoing) {
    auto first = send_once(outgoing);
    if (!first || first->status != 401 || !try_reauth()) return first;
    return send_once(outgoing);
}

bool HttpSpacePrimitives::try_reauth() {
    if (!reauth_) return false;
    spdlog::info("[http] Attempting JWT re-authentication");
    // Runs without the credential lock, so other requests go on with the old credential during the
    // sign-in. Only the swap below needs the exclusive lock.
    auto token =
        http::authenticate_blocking(reauth_->server_url, reauth_->username, reauth_->password);
    if (!token) {
        spdlog::warn("[http] Re-authentication failed: {}", token.error());
        return false;
    }
    // The new credential is a cookie even when the old one was a bearer token, so later requests
    // switch to the Cookie header.
    auto cookie = AuthCredential::cookie(http::auth_cookie_header(reauth_->server_url, *token));
    {
        std::unique_lock lock(credential_mutex_);
        credential_ = std::move(cookie);
    }
    spdlog::info("[http] Re-authentication successful");
    return true;
}

SpaceResult<std::vector<FileMeta>> HttpSpacePrimitives::fetch_file_list() {
    // The empty name makes the URL the base URL plus "/", which answers with the list of files.
    auto answer = exchange({.method = "GET", .name = "", .headers = {}, .body = std::nullopt});
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success(answer->status))
        return std::unexpected(status_error("fetch_file_list", answer->status));
    auto parsed = json::parse_strict(answer->body);
    if (!parsed) return std::unexpected(SpaceError::write_error(parsed.error()));
    if (!parsed->is_array())
        return std::unexpected(SpaceError::write_error("file list is not a JSON array"));
    std::vector<FileMeta> list;
    list.reserve(parsed->size());
    // One entry that cannot be read fails the whole list, so a caller never takes a partial list
    // for the complete one and believes that files are gone.
    for (const auto& item : *parsed) {
        auto meta = file_meta_from_json(item);
        if (!meta) return std::unexpected(SpaceError::write_error(meta.error()));
        list.push_back(std::move(*meta));
    }
    return list;
}

SpaceResult<FileMeta> HttpSpacePrimitives::get_file_meta(std::string_view name) {
    // The same URL and method as a read; only the X-Get-Meta header tells the two apart. The
    // result is built from the answer's headers, and a body is ignored.
    auto answer = exchange(
        {.method = "GET", .name = name, .headers = {{"X-Get-Meta", "true"}}, .body = std::nullopt});
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success(answer->status))
        return std::unexpected(status_error("get_file_meta", answer->status));
    return parse_file_meta(name, *answer);
}

SpaceResult<HashedFile> HttpSpacePrimitives::read_file_with_hash(std::string_view name) {
    auto answer = exchange({.method = "GET",
                            .name = name,
                            .headers = {{"Accept", "application/octet-stream"}},
                            .body = std::nullopt});
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success(answer->status))
        return std::unexpected(status_error("read_file_with_hash", answer->status));
    // The size in the metadata comes from the headers and is not computed from the body. The body
    // is then moved out of the answer, which avoids copying a large file.
    FileMeta meta = parse_file_meta(name, *answer);
    auto hash = etag_hash(*answer);
    return HashedFile{std::move(answer->body), std::move(meta), std::move(hash)};
}

SpaceResult<FileData> HttpSpacePrimitives::read_file(std::string_view name) {
    // Same request as the hashed read, with the hash dropped.
    auto file = read_file_with_hash(name);
    if (!file) return std::unexpected(file.error());
    return FileData{std::move(file->data), std::move(file->meta)};
}

SpaceResult<FileData> HttpSpacePrimitives::read_file_range(std::string_view name,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) {
    // Written as a subtraction so that the test itself cannot overflow; it guarantees that offset
    // + length fits 64 bits. The zero case is refused because taking one from it below would wrap
    // around.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset || offset + length == 0) {
        return std::unexpected(range_read_error(name));
    }
    // HTTP ranges include their last byte: offset 10 and length 5 ask for "bytes=10-14".
    const std::uint64_t end = offset + length - 1;
    auto answer = exchange({.method = "GET",
                            .name = name,
                            .headers = {{"Range", fmt::format("bytes={}-{}", offset, end)},
                                        {"Accept", "application/octet-stream"}},
                            .body = std::nullopt});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 206) {
        // In a 206 answer Content-Length counts only the part sent, so the size of the whole file
        // must come from X-Content-Length. Unlike in parse_file_meta, a missing, malformed or
        // negative value is an error here and does not become 0.
        const auto declared = text_header(*answer, "X-Content-Length");
        const auto size = declared ? parse_i64(*declared, false) : std::nullopt;
        if (!size) {
            return std::unexpected(SpaceError::write_error(fmt::format(
                "read_file_range failed: missing or invalid X-Content-Length for {}", name)));
        }
        FileMeta meta = parse_file_meta(name, *answer);
        meta.size = *size;
        // The caller gets exactly the bytes asked for or an error. Five bytes from offset 10 of a
        // 12-byte file can yield only two, which is reported as a range error rather than as a
        // short read.
        if (answer->body.size() != length) return std::unexpected(range_read_error(name));
        return FileData{std::move(answer->body), std::move(meta)};
    }
    // A 200 would carry the file from its start instead of the requested part, so it must not be
    // taken for the range.
    if (http::is_success(answer->status)) {
        return std::unexpected(SpaceError::write_error(fmt::format(
            "read_file_range failed: expected 206, got {}", http::status_text(answer->status))));
    }
    return std::unexpected(status_error("read_file_range", answer->status));
}

SpaceResult<WrittenFile> HttpSpacePrimitives::write_file_conditional(
    std::string_view name, std::string_view data, const std::optional<FileMeta>& meta,
    const std::optional<WritePrecondition>& precondition) {
    http::HeaderList headers{{"Content-Type", "application/octet-stream"}};
    // Without metadata these headers are left out entirely, rather than sent as zeros that would
    // look like real timestamps.
    if (meta) {
        headers.emplace_back("X-Created", std::to_string(meta->created));
        headers.emplace_back("X-Last-Modified", std::to_string(meta->lastModified));
        headers.emplace_back("X-Perm", meta->perm);
    }
    if (client_id_) headers.emplace_back("X-Client-Id", *client_id_);
    if (source_) headers.emplace_back("X-Source", *source_);
    // "If-None-Match: *" allows the write only when no file exists yet; If-Match allows it only
    // while the file still has the given hash. When the condition does not hold, the 412 answer
    // becomes precondition_failed through status_error.
    if (precondition && precondition->kind == WritePrecondition::Kind::IfNoneMatch) {
        headers.emplace_back("If-None-Match", "*");
    } else if (precondition) {
        headers.emplace_back("If-Match", etag_for_hash(precondition->hash));
    }
    auto answer =
        exchange({.method = "PUT", .name = name, .headers = std::move(headers), .body = data});
    // The body is passed as an engaged optional even when data is empty, so an empty file is still
    // sent as a PUT with a zero-length body.
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success(answer->status)) {
        return std::unexpected(status_error("write_file_conditional", answer->status));
    }
    return WrittenFile{parse_file_meta(name, *answer), etag_hash(*answer)};
}

SpaceResult<FileMeta> HttpSpacePrimitives::write_file(std::string_view name, std::string_view data,
                                                      const std::optional<FileMeta>& meta) {
    // An unconditional write: no precondition header is sent, so an existing file is replaced
    // whatever its content. The returned hash is dropped.
    auto written = write_file_conditional(name, data, meta, std::nullopt);
    if (!written) return std::unexpected(written.error());
    return std::move(written->meta);
}

SpaceResult<void> HttpSpacePrimitives::delete_file_conditional(
    std::string_view name, const std::optional<std::string>& expected_hash) {
    http::HeaderList headers;
    if (client_id_) headers.emplace_back("X-Client-Id", *client_id_);
    if (source_) headers.emplace_back("X-Source", *source_);
    // With a hash the delete goes through only if the file is unchanged; without one it is
    // unconditional, which is what delete_file asks for.
    if (expected_hash) headers.emplace_back("If-Match", etag_for_hash(*expected_hash));
    auto answer = exchange(
        {.method = "DELETE", .name = name, .headers = std::move(headers), .body = std::nullopt});
    if (!answer) return std::unexpected(answer.error());
    if (!http::is_success(answer->status)) {
        return std::unexpected(status_error("delete_file_conditional", answer->status));
    }
    return {};
}

SpaceResult<void> HttpSpacePrimitives::delete_file(std::string_view name) {
    return delete_file_conditional(name, std::nullopt);
}

SpaceResult<std::optional<ReconcileResponse>> HttpSpacePrimitives::reconcile(
    std::string_view name, const ReconcileRequest& request) {
    // The request body sent below is a view into this value, so it has to stay alive until
    // exchange returns. A request that cannot be serialised fails before anything is sent.
    auto body = reconcile_request_to_json_text(request);
    if (!body) return std::unexpected(SpaceError::write_error(std::move(body.error())));
    http::HeaderList headers{{"Content-Type", "application/json"}};
    if (client_id_) headers.emplace_back("X-Client-Id", *client_id_);
    if (source_) headers.emplace_back("X-Source", *source_);
    auto answer =
        exchange({.method = "POST", .name = name, .headers = std::move(headers), .body = *body});
    if (!answer) return std::unexpected(answer.error());
    const long status = answer->status;
    // Only 200 carries a response to parse; another 2xx status is reported as an error further
    // down.
    if (status == 200) {
        auto response = parse_reconcile_response(answer->body);
        if (!response) return std::unexpected(SpaceError::write_error(std::move(response.error())));
        return std::optional(std::move(*response));
    }
    if (status == 401) return std::unexpected(SpaceError::unauthorized());
    // Success with an empty optional: the server offers no reconcile for this name, and the caller
    // can choose another way. This is why status_error is not used here, as it would turn 404 into
    // a not_found error.
    if (status == 404 || status == 405) return std::optional<ReconcileResponse>();
    // Kept apart from general failures so that a caller can tell a file that cannot be reconciled
    // from a request that went wrong.
    if (status == 409 || status == 413) return std::unexpected(SpaceError::reconcile_ineligible());
    if (http::is_success(status)) {
        return std::unexpected(SpaceError::write_error(
            fmt::format("reconcile returned unexpected status: {}", http::status_text(status))));
    }
    if (status == 403) {
        return std::unexpected(
            SpaceError::read_only(fmt::format("reconcile refused: {}", http::status_text(status))));
    }
    if (status == 412) return std::unexpected(SpaceError::precondition_failed());
    return std::unexpected(
        SpaceError::write_error(fmt::format("reconcile failed: {}", http::status_text(status))));
}

}  // namespace tw::common::space
