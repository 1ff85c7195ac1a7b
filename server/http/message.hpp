// The space server's own request and response types. Handlers and middleware
// see only these; the wire (Beast) stays inside server/http/server.cpp, so a
// handler can be unit-tested without a socket.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw::server::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// A task whose value is known at once: the answer of a layer or handler that
// decided without waiting, so that it needs no coroutine frame of its own
// around the rest of the chain.
template <class T>
Task<T> ready(T value) {
    co_return value;
}

// Header fields in arrival order; names compare case-insensitively.
class Headers {
  public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the name, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Replaces every field of the name with one field.
    void set(std::string_view name, std::string_view value);
    // Appends a field, keeping existing ones of the same name. A value built
    // for the field (a date, an ETag) is moved in rather than copied.
    void add(std::string_view name, std::string_view value);
    template <class Text>
    requires std::same_as<Text, std::string>
    void add(std::string_view name, Text&& value) { add_owned(name, std::move(value)); }
    void remove(std::string_view name);
    // Room for `count` fields without growing again.
    void reserve(std::size_t count) { fields_.reserve(count); }

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

  private:
    void add_owned(std::string_view name, std::string&& value);

    static constexpr std::size_t kTypicalFields = 16;
    std::vector<Field> fields_;
};

// True for a header name: one or more token characters (visible ASCII except
// the separators ()<>@,;:\"/[]?={}).
bool is_header_name(std::string_view name);

// True for a value that is safe to put on the wire as a header value:
// visible ASCII, space or horizontal tab only (no CR, LF or other controls),
// so a value built from data can never split a response.
bool is_safe_header_value(std::string_view value);

// The first value of the header `name` when it is safe header text
// (is_safe_header_value); nothing when the header is absent or is not text.
std::optional<std::string_view> text_header(const Headers& headers, std::string_view name);

// True for a value the server may send: the field-value characters of
// HTTP/1.1 (visible ASCII, space, tab, and bytes 0x80-0xFF, so a folder path
// such as "/home/jörg/Notes" can be sent as UTF-8). CR, LF and every other
// control character are refused, so a value built from data can never split
// a response.
bool is_writable_header_value(std::string_view value);

enum class BodyError {
    TooLarge,  // the body exceeds the route's limit
    Io,        // the connection failed or closed mid-body
};

// The answer to a body that could not be read: 413 "Failed to buffer the
// request body: length limit exceeded" for TooLarge, 400 "Failed to buffer the
// request body: connection error" for Io (text/plain; charset=utf-8).
struct Response;
Response body_error_response(BodyError error);

// Source of a request body that is read from the connection as the handler
// asks for it. The server provides one per request; tests use StringBody.
// A body is read either by read_some or by read_into, not by both.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    // The next piece of the body; an empty string once the body has ended.
    virtual Task<std::expected<std::string, BodyError>> read_some() = 0;
    // The next bytes of the body, written to the start of `into` (which is
    // not empty): how many, 0 once the body has ended. The connection's body
    // lands there straight from the socket; this default copies the pieces of
    // read_some, keeping what does not fit for the next call.
    virtual Task<std::expected<std::size_t, BodyError>> read_into(std::span<char> into);
    // Completes once the client has gone away (closed or reset the
    // connection), so a handler that waits on something else can race it and
    // give up its work at once. Cancellable through the awaiting coroutine's
    // cancellation slot (it then simply completes). A body without a
    // connection (this default) waits until it is cancelled.
    virtual Task<void> client_gone();

  private:
    std::string held_;
    std::size_t held_from_ = 0;
};

// A body that is already in memory.
class StringBody : public BodyReader {
  public:
    explicit StringBody(std::string body) : body_(std::move(body)) {}
    Task<std::expected<std::string, BodyError>> read_some() override;

  private:
    std::string body_;
    bool done_ = false;
};

// Values attached to a request by middleware for the handlers (the caller
// record, for one), keyed by type. A request carries only a few, so they are
// kept in a short list rather than a hash table.
class Extensions {
  public:
    template <class T>
    void insert(T value) {
        const std::type_index key(typeid(T));
        for (auto& [type, held] : values_) {
            if (type == key) {
                held = std::move(value);
                return;
            }
        }
        values_.emplace_back(key, std::move(value));
    }
    template <class T>
    const T* get() const {
        const std::type_index key(typeid(T));
        for (const auto& [type, held] : values_)
            if (type == key) return std::any_cast<T>(&held);
        return nullptr;
    }

  private:
    // The two values the access layer attaches fit without an allocation.
    boost::container::small_vector<std::pair<std::type_index, std::any>, 2> values_;
};

struct Request {
    std::string method;                // as sent, e.g. "GET"
    std::string target;                // the raw request target (path and query)
    std::string path;                  // the path of the target, percent-decoded
    std::string raw_path;              // the path of the target as sent
    std::optional<std::string> query;  // text after '?': empty for "x?", absent without '?'
    Headers headers;
    // Route parameters, decoded: "path" for {*path}, "id" for {id}, ...
    std::map<std::string, std::string> params;
    Extensions extensions;

    // The body, read on demand. `body_limit` is the route's limit (none =
    // unlimited); read_body enforces it.
    std::shared_ptr<BodyReader> body_reader;
    std::optional<std::uint64_t> body_limit;
    // Set by the listener in front of a space once "Authorization" has
    // matched the space's bearer token, and only when the space's own
    // authorizer holds that same token: it then grants the bearer without
    // comparing the token a second time. Never set from anything the client
    // sends.
    bool bearer_checked = false;

    // Reads the whole body; TooLarge once more than body_limit bytes arrive,
    // or at once when Content-Length already announces more.
    Task<std::expected<std::string, BodyError>> read_body();

    // Test convenience: a request with an in-memory body.
    static Request make(std::string method, std::string target, std::string body = {});
};

// A body that is a part of an open file: `length` bytes from `offset` of
// `fd`, which `owner` keeps open. The server sends it from the file to the
// socket without copying it through memory where it can, and never waits on
// the disk on an I/O thread. The last bytes are held back until `unchanged`
// confirms that the file is still the version opened; otherwise the
// connection is closed short of the declared length, so a complete body is
// always the one version that the answer's headers describe.
struct FileBody {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::function<bool()> unchanged;
    std::shared_ptr<const void> owner;
};

struct Response {
    // Produces the next piece of a streamed body; nullopt ends the body.
    using Stream = std::function<Task<std::optional<std::string>>()>;

    int status = 200;
    Headers headers;
    std::string body;
    // When set, `body` is ignored and the server pulls pieces until the
    // producer ends (event streams, large files). `stream_size` is the declared
    // length, if known.
    Stream stream;
    std::optional<std::uint64_t> stream_size;
    // The same bytes as `stream`, as a file. The server sends the file when
    // both are set; a layer that replaces `stream` clears it.
    std::shared_ptr<const FileBody> file;

    static Response text(int status, std::string body,
                         std::string_view content_type = "text/plain; charset=utf-8");
    static Response empty(int status);
};

using Handler = std::function<Task<Response>(Request&)>;
// Middleware: gets the request and the rest of the chain.
using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;

}  // namespace tw::server::http
