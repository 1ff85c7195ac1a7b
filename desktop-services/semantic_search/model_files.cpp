/*
 * Fetches the model files into a directory so that a final path changes only by a rename of
 * complete content. For each file in turn, an existing copy with the right digest is kept;
 * otherwise the body is streamed by curl into a temporary sibling, where the body callback counts,
 * writes and hashes each piece. The transfer loop and that callback share one state object,
 * through which a stop from this side carries its own error text past curl's. The digest is
 * compared after the sync and close, and the notice is written once all files are in place.
 */
#include "desktop-services/semantic_search/model_files.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "desktop-services/file_io.hpp"
#include "server-common/curl_transfer.hpp"
#include "server-common/revision.hpp"
#include "server-common/types.hpp"

namespace tw::desktop::semantic_search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kActiveCheckInterval = std::chrono::milliseconds(100);
constexpr long kConnectTimeoutMs = 10'000;
// Covers the whole transfer, connecting included: the largest cap, 118,054,593 bytes, needs about
// 394 kB per second to arrive within it.
constexpr long kTransferTimeoutMs = 300'000;
constexpr long kMaxRedirects = 10;
// Pieces handed to the body callback: large enough that a fast local link is
// not held up by per-piece work.
constexpr long kReceiveBuffer = 512 * 1024;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::unexpected<std::string> fail_errno(int code) { return fail(common::os_error_text(code)); }

// Upper-case digits are refused because digests are later compared as plain strings with the
// hasher's lowercase text; an upper-case digest would never match.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An open file descriptor, closed when dropped.
class Fd {
  public:
    // Takes ownership, and accepts the negative result of a failed open, which `close` then leaves
    // alone.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Closes now; the error of close(2) as an errno value, 0 on success.
    int close() {
        // Makes a second close harmless: after an explicit close the destructor must not close the
        // same number again, since another open may have received it meanwhile.
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        // Cleared even when close(2) fails, so the call is never repeated on that descriptor.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// Writes all of `data`; 0 or the errno value of the failing write.
int write_all(int fd, const char* data, std::size_t size) {
    // write(2) may take only part of the data: if 600 of 1000 bytes are accepted, the next round
    // offers the remaining 400.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before anything was written; the same piece is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The state one transfer shares with its body callback.
struct BodySink {
    // Borrowed: the caller opens and closes it, and it must stay open until the transfer has
    // returned.
    int fd;
    const IsActive& is_active;
    std::string_view local_path;
    std::uint64_t size_cap;
    std::uint64_t total = 0;
    common::Sha256Hasher hasher;
    // Why the transfer was stopped from our side; preferred over curl's text.
    std::optional<std::string> failure;
};

// Any return value other than `length` makes curl abort the transfer, so each refusal records its
// reason in `failure` first.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    if (!sink.is_active()) {
        sink.failure = std::string(kSearchDisabled);
        return CURL_WRITEFUNC_ERROR;
    }
    sink.total += length;
    // Checked before writing, so the file never grows past the cap: with a cap of 65,536 a total
    // of 65,536 passes, while a piece that brings it to 65,537 is not written at all.
    if (sink.total > sink.size_cap) {
        sink.failure = fmt::format("Model download exceeded expected size for {}", sink.local_path);
        return CURL_WRITEFUNC_ERROR;
    }
    if (const int code = write_all(sink.fd, data, length); code != 0) {
        sink.failure = common::os_error_text(code);
        return CURL_WRITEFUNC_ERROR;
    }
    // Hashes the bytes in the order they were written, which spares reading the file again for the
    // final digest check.
    sink.hasher.update(std::string_view(data, length));
    return length;
}

// Only the body matters; the header lines are read by curl itself.
std::size_t ignore_header(char*, std::size_t size, std::size_t count, void*) {
    // Claims the whole line as handled; a smaller count would make curl abort the transfer.
    return size * count;
}

// Runs the GET of `url` into `sink` on this thread with curl's multi
// interface, asking `is_active` at least every 100 milliseconds while
// nothing arrives.
std::expected<void, std::string> transfer(const std::string& url, BodySink& sink) {
    if (auto ready = common::init_curl_once(); !ready) return fail(ready.error());
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return fail("Failed to create the HTTP client");

    std::array<char, CURL_ERROR_SIZE> error{};
    common::set_transfer_options(easy.get(), {.error_buffer = error.data(),
                                              .on_header = &ignore_header,
                                              .on_body = &on_body,
                                              .body_data = &sink,
                                              .max_redirects = kMaxRedirects});
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // Turns HTTP statuses from 400 up into a transfer error, so that an error page is not taken
    // for the file's body.
    curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 2L);

    // Asked before the handle is added, so work already switched off causes no network traffic.
    if (!sink.is_active()) return fail(std::string(kSearchDisabled));
    if (const CURLMcode added = curl_multi_add_handle(multi.get(), easy.get()); added != CURLM_OK)
        return fail(curl_multi_strerror(added));

    std::optional<CURLcode> result;
    auto next_check = Clock::now() + kActiveCheckInterval;
    for (;;) {
        int running = 0;
        // Does what can be done without waiting and calls `on_body` on this thread, so the sink
        // needs no lock.
        if (const CURLMcode step = curl_multi_perform(multi.get(), &running); step != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), easy.get());
            return fail(curl_multi_strerror(step));
        }
        int queued = 0;
        // The outcome of the transfer arrives only as a message here; `curl_multi_perform` reports
        // just errors of the multi handle itself.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (result || running == 0) break;
        // The body callback asks on every piece, but it does not run while the server is silent;
        // this check covers those stretches.
        if (const auto now = Clock::now(); now >= next_check) {
            if (!sink.is_active()) {
                // Leaves through the common exit below, which detaches the handle before this text
                // is returned.
                sink.failure = std::string(kSearchDisabled);
                break;
            }
            next_check = now + kActiveCheckInterval;
        }
        // Sleeps no longer than until the next check: with 40 ms left, the poll returns after at
        // most about 40 ms, or sooner on socket activity. A check already due gives a negative
        // value, raised to 0 below.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
        if (const CURLMcode polled =
                curl_multi_poll(multi.get(), nullptr, 0,
                                static_cast<int>(std::max<long>(wait.count(), 0)), nullptr);
            polled != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), easy.get());
            return fail(curl_multi_strerror(polled));
        }
    }
    curl_multi_remove_handle(multi.get(), easy.get());

    // Comes before curl's result, which for a refused piece would only report a write error and
    // hide the real reason.
    if (sink.failure) return fail(*sink.failure);
    if (!result) return fail("The transfer ended without a result");
    // The buffer starts zeroed, so an empty first character means curl left no detailed text and
    // its general description is used.
    if (*result != CURLE_OK)
        return fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(*result));
    return {};
}

// Replaces `path` with `content` through a temporary sibling and a rename.
std::expected<void, std::string> write_replacing(const std::filesystem::path& path,
                                                 std::string_view content) {
    // Stays in the same directory, hence on the same file system, as rename(2) requires:
    // "NOTICE.txt" is written as "NOTICE.partial".
    auto temporary = path;
    temporary.replace_extension("partial");
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail_errno(errno);
    int code = write_all(fd.get(), content.data(), content.size());
    // Synced before the rename, so that after a crash the final name does not refer to content
    // that never reached the disk.
    if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
    // Closes in every case, but keeps an earlier error: `code` holds the first failure, and the
    // rename runs only while it is 0.
    if (const int closed = fd.close(); code == 0) code = closed;
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        return fail_errno(code);
    }
    return {};
}

}  // namespace

namespace model {

bool verified(const std::filesystem::path& file, std::string_view expected_sha256) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    common::Sha256Hasher hasher;
    std::array<char, 64 * 1024> block{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Only a true end of file leads to the comparison; a read error has already returned
        // false, so a partial hash is never compared.
        if (n == 0) break;
        hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finish_hex() == expected_sha256;
}

std::expected<void, std::string> ensure_active(const IsActive& is_active) {
    if (!is_active()) return fail(std::string(kSearchDisabled));
    return {};
}

std::expected<void, std::string> download(const std::filesystem::path& model_dir,
                                          std::string_view local_path, const std::string& url,
                                          std::string_view expected_sha256, std::uint64_t size_cap,
                                          const IsActive& is_active, const OnPhase& on_phase) {
    if (auto active = ensure_active(is_active); !active) return active;
    on_phase("checking");
    const auto target = model_dir / std::filesystem::path(local_path);
    // The usual way out on later starts: nothing is created or written when the stored copy
    // matches.
    if (verified(target, expected_sha256)) return {};
    on_phase("downloading");

    if (auto made = file_io::create_dirs(target.parent_path(), 0777); !made)
        return fail(made.error().text);
    auto temporary = target;
    // Replaces the last extension, so "onnx/model_int8.onnx" is received as
    // "onnx/model_int8.partial". The name is fixed, so a leftover from an interrupted run is
    // truncated and reused.
    temporary.replace_extension("partial");

    // Every way out below either renames the temporary file into place or
    // removes it.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail_errno(errno);
    // Closes before removing, and is also correct after the explicit close below, because a second
    // close does nothing.
    auto discard = [&](std::string text) {
        fd.close();
        ::unlink(temporary.c_str());
        return fail(std::move(text));
    };

    BodySink sink{.fd = fd.get(),
                  .is_active = is_active,
                  .local_path = local_path,
                  .size_cap = size_cap,
                  .hasher = {},
                  .failure = std::nullopt};
    if (auto fetched = transfer(url, sink); !fetched) return discard(std::move(fetched.error()));
    if (::fsync(fd.get()) != 0) return discard(common::os_error_text(errno));
    // Closing can still report a delayed write error, so its result counts before the file may be
    // renamed.
    if (const int closed = fd.close(); closed != 0) return discard(common::os_error_text(closed));
    if (sink.hasher.finish_hex() != expected_sha256)
        return discard(fmt::format("Checksum mismatch for {}", local_path));
    // Last question before the final path changes; syncing a large file may have taken long enough
    // for search to be switched off.
    if (auto active = ensure_active(is_active); !active) return discard(std::move(active.error()));
    // rename(2) replaces an existing file in one step, so the local path holds
    // either the old file or the verified new one at every moment.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard(common::os_error_text(errno));
    return {};
}

}  // namespace model

ModelFiles::ModelFiles(std::string hub_base, ModelDigests digests)
    : hub_base_(std::move(hub_base)), digests_(std::move(digests)) {
    // Checks every table entry up front, which lets `ensure` use its lookup without a test.
    // Digests for paths outside the table are ignored.
    for (const auto& file : kModelFiles) {
        const auto found = digests_.find(file.local_path);
        if (found == digests_.end())
            throw std::invalid_argument(fmt::format("No digest for {}", file.local_path));
        if (!is_lower_hex_digest(found->second))
            throw std::invalid_argument(fmt::format(
                "The digest of {} is not 64 lowercase hexadecimal digits", file.local_path));
    }
    while (hub_base_.ends_with('/')) hub_base_.pop_back();
}

std::string ModelFiles::url_of(const ModelFile& file) const {
    // Uses the remote path, which can differ from the local one: "MODEL_CARD.md" is served as
    // "README.md".
    return fmt::format("{}/{}/multilingual-e5-small/resolve/{}/{}", hub_base_, file.account,
                       file.revision, file.remote_path);
}

std::expected<void, std::string> ModelFiles::ensure(const std::filesystem::path& model_dir,
                                                    const IsActive& is_active,
                                                    const OnPhase& on_phase) const {
    if (auto active = model::ensure_active(is_active); !active) return active;
    for (const auto& file : kModelFiles) {
        // The constructor has proved that this entry exists, and the map does not change
        // afterwards.
        const auto& digest = digests_.find(file.local_path)->second;
        auto done = model::download(model_dir, file.local_path, url_of(file), digest, file.size_cap,
                                    is_active, on_phase);
        // Files finished earlier stay in place, so the next attempt only verifies them and resumes
        // with the one that failed.
        if (!done) return done;
    }
    if (auto made = file_io::create_dirs(model_dir, 0777); !made) return fail(made.error().text);
    return write_replacing(model_dir / "NOTICE.txt", notice_text());
}

const ModelDigests& pinned_digests() {
    // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
    // the returned reference stays valid.
    static const ModelDigests digests{
        {"onnx/model_int8.onnx",
         "4d24e2bc01a447951524466ef533e52944bf48509e6552810bcee1a2711cb02c"},
        {"tokenizer.json", "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39"},
        {"config.json", "cb99455288675345e1a4f411438d5d0adbba5fbd3a67ea4fb03c015433b996c1"},
        {"special_tokens_map.json",
         "d05497f1da52c5e09554c0cd874037a083e1dc1b9cfd48034d1c717f1afc07a7"},
        {"tokenizer_config.json",
         "a1d6bc8734a6f635dc158508bef000f8e2e5a759c7d92f984b2c86e5ff53425b"},
        {"MODEL_CARD.md", "0038de97aee16258cecbad7ffda4b4febd6953e747a00e0ddbc8e6ed241e9c1c"},
    };
    return digests;
}

// "<sha256>  <local path>" or "<sha256> *<local path>" per line, as sha256sum
// writes them; blank lines are skipped.
std::expected<ModelDigests, std::string> parse_digests(std::string_view text) {
    ModelDigests digests;
    int number = 0;
    while (!text.empty()) {
        // Counts blank lines too, so the number in the error text is the line's position in the
        // input.
        ++number;
        const auto end = text.find('\n');
        // Without a final newline `end` is npos, and substr then takes the whole rest as the last
        // line.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        // 67 is 64 digits, two separator characters and a path of at least one character. The
        // digits themselves are not checked here; the `ModelFiles` constructor does that for the
        // files it needs.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return std::unexpected(
                fmt::format("Digest line {} is not \"<sha256>  <path>\"", number));
        // A path listed twice keeps the digest of its last line.
        digests[std::string(line.substr(66))] = std::string(line.substr(0, 64));
    }
    return digests;
}

}  // namespace tw::desktop::semantic_search
