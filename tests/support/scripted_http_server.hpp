// A tiny HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: every
// request is recorded and answered with the raw bytes a test script returns,
// so answers can carry odd statuses, reason phrases, headers and bodies that
// a real server never sends. One connection at a time, one request per
// connection (the answer should close it: see response()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tw::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of the header, names compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The open connection of a streamed answer.
class StreamConnection {
  public:
    // Sends raw bytes; false once the client is gone.
    virtual bool send(std::string_view bytes) = 0;
    // Waits up to `limit`; false when the server is shutting down (the
    // streamer should then return).
    virtual bool wait(std::chrono::milliseconds limit) = 0;

  protected:
    ~StreamConnection() = default;
};

class ScriptedHttpServer {
  public:
    // Answers each request with the bytes `script` returns; an empty text
    // closes the connection without an answer.
    using Script = std::function<std::string(const RecordedRequest&)>;
    // Writes the answer piece by piece (an event stream); the connection
    // closes when it returns.
    using Streamer = std::function<void(const RecordedRequest&, StreamConnection&)>;

    explicit ScriptedHttpServer(Script script);
    explicit ScriptedHttpServer(Streamer streamer);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string url() const;
    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const;

    // A complete answer: "HTTP/1.1 {status} {reason}", the headers, then
    // Content-Length of `body` (unless `content_length` says otherwise, for
    // bodies cut short) and "Connection: close".
    static std::string response(
        int status, std::string_view reason,
        const std::vector<std::pair<std::string, std::string>>& headers = {},
        std::string_view body = {}, std::optional<std::size_t> content_length = std::nullopt);

  private:
    void serve();
    void handle(int connection);

    void listen();

    Script script_;
    Streamer streamer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

}  // namespace tw::test
