/*
 * Serves scripted HTTP answers from one background thread. The constructor opens the listening
 * socket and starts serve, which accepts a connection and passes it to handle; that reads one
 * request, records it and answers through the script or the streamer. Both run on the server
 * thread, so state they share with the test may need its own locking. The destructor wakes the
 * thread through a pipe and joins it before closing the descriptors.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "server-common/ascii.hpp"

namespace tw::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (common::ascii::iequals(key, name)) return value;
    }
    return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) { listen(); }

ScriptedHttpServer::ScriptedHttpServer(Streamer streamer) : streamer_(std::move(streamer)) {
    listen();
}

void ScriptedHttpServer::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
    // running side by side do not collide.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    // The pipe is made last, so the listener is the only descriptor to close on failure. The
    // destructor does not run when the constructor throws.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    const char byte = 0;
    // Nobody reads this byte, so the pipe stays readable and wakes both the poll in serve and a
    // streamer in wait.
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

std::string ScriptedHttpServer::response(
    int status, std::string_view reason,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::optional<std::size_t> content_length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // A content_length above the body's size makes a cut-off answer: with "abc" and 10, the client
    // still expects 7 bytes when the connection closes.
    out += "Content-Length: " + std::to_string(content_length.value_or(body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

void ScriptedHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so shutting down wins over a client waiting to connect.
        if (fds[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that stops sending never holds the server for long.
        timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        handle(connection);
        ::close(connection);
    }
}

void ScriptedHttpServer::handle(int connection) {
    std::string received;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    // The whole text is searched after each read, since the blank line may be split between two
    // reads.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // A client that closes or goes silent before its headers end is neither recorded nor
        // answered.
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
    }

    RecordedRequest request;
    std::string_view head = std::string_view(received).substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    std::size_t content_length = 0;
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(common::ascii::trim(line.substr(colon + 1)));
        if (common::ascii::iequals(name, "Content-Length")) content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part of the body may have arrived with the headers; the 4 skips the blank line's "\r\n\r\n".
    request.body = received.substr(head_end + 4);
    while (request.body.size() < content_length) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // A body that ends early is still recorded and answered, with what has arrived.
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    {
        // Recorded before the answer is sent, so a client that has its answer finds the request in
        // requests(). The lock ends before the script runs, which may therefore call requests()
        // itself.
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
    }
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into an error return instead of a SIGPIPE that could end the test process.
    auto send_all = [connection](std::string_view answer) {
        std::size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n =
                ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    if (streamer_) {
        struct Open final : StreamConnection {
            std::function<bool(std::string_view)> sender;
            int wake = -1;
            bool send(std::string_view bytes) override { return sender(bytes); }
            bool wait(std::chrono::milliseconds limit) override {
                pollfd fd{wake, POLLIN, 0};
                // Poll gives 0 when the time runs out, which means carry on; a readable wake pipe
                // or an error gives false.
                return ::poll(&fd, 1, static_cast<int>(limit.count())) == 0;
            }
        } open;
        open.sender = send_all;
        open.wake = wake_[0];
        streamer_(request, open);
    } else if (!send_all(script_(request))) {
        return;
    }
    // The client reads to the end of the answer before the connection closes.
    ::shutdown(connection, SHUT_WR);
    // Reads until the client closes or the receive timeout strikes. Closing with unread bytes
    // could reset the connection and lose the end of the answer.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace tw::test
