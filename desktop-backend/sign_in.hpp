// The browser sign-ins of the dashboard command "begin_browser_auth": each
// runs as a task of its own, beside the supervisor and other sign-ins, so a
// sign-in that waits for the user blocks no other command.
//
// SignInTasks is the set of running sign-ins, owned and used by the reading
// loop's thread only. A sign-in task must end promptly when its cancellation
// slot is emitted (every asynchronous wait it makes is cancellable); an
// aborted sign-in sends no reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace tw::backend {

// One sign-in to the remote space server at the argument "url" (trailing "/"
// ignored), in the user's browser: the server is probed for browser sign-in,
// a listener on 127.0.0.1 (a port the system picks) receives the browser's
// return to "/cb", and the code is exchanged at the server's "/.auth/token"
// with the PKCE verifier. The authorisation address goes to the shell in a
// "browser-auth-progress" event before the browser is opened, and again with
// the launch error when the browser cannot be opened, so the user can open it
// by hand. The browser has 300 seconds to come back; the listener is closed
// when the wait ends. Answers the request itself: {"token", "refreshToken",
// "username", "expiresAt"}, or the first error's text. Nothing is stored.
boost::asio::awaitable<void> browser_sign_in(std::uint64_t request, nlohmann::ordered_json args);

class SignInTasks {
  public:
    explicit SignInTasks(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // Discards the set (see `discard`).
    ~SignInTasks();
    SignInTasks(const SignInTasks&) = delete;
    SignInTasks& operator=(const SignInTasks&) = delete;

    // Starts the sign-in as its own task.
    void start(std::uint64_t request, nlohmann::ordered_json args);
    // Takes every task that has already ended out of the set, without waiting.
    void reap_finished();
    // Aborts every task, then awaits them one by one until the set is empty.
    void abort_all();
    // Aborts every task and forgets them without waiting: for an ending in
    // which the runtime itself is shut down.
    void discard();

    std::size_t size() const { return tasks_.size(); }

  private:
    struct Task {
        boost::asio::strand<boost::asio::any_io_executor> strand;
        std::shared_ptr<boost::asio::cancellation_signal> abort;
        std::future<void> ended;
    };

    boost::asio::any_io_executor executor_;
    std::vector<Task> tasks_;
};

}  // namespace tw::backend
