#include "desktop-backend/sign_in.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>

#include "desktop-backend/management.hpp"
#include "desktop-backend/transport.hpp"

namespace tw::backend {

namespace asio = boost::asio;

asio::awaitable<void> browser_sign_in(std::uint64_t request, nlohmann::ordered_json args) {
    (void)args;
    transport::reply(request,
                     std::unexpected(command_not_available("dashboard begin_browser_auth")));
    co_return;
}

SignInTasks::~SignInTasks() { discard(); }

void SignInTasks::start(std::uint64_t request, nlohmann::ordered_json args) {
    Task task{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>(), {}};
    auto ended = std::make_shared<std::promise<void>>();
    task.ended = ended->get_future();
    asio::co_spawn(task.strand, browser_sign_in(request, std::move(args)),
                   asio::bind_cancellation_slot(
                       task.abort->slot(), [ended](std::exception_ptr) { ended->set_value(); }));
    tasks_.push_back(std::move(task));
}

void SignInTasks::reap_finished() {
    std::erase_if(tasks_, [](const Task& task) {
        return task.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void SignInTasks::abort_all() {
    for (auto& task : tasks_) {
        // The signal is not thread-safe: emit it on the task's own strand.
        asio::post(task.strand,
                   [abort = task.abort] { abort->emit(asio::cancellation_type::terminal); });
    }
    for (auto& task : tasks_) task.ended.wait();
    tasks_.clear();
}

void SignInTasks::discard() {
    for (auto& task : tasks_) {
        asio::post(task.strand,
                   [abort = task.abort] { abort->emit(asio::cancellation_type::terminal); });
    }
    tasks_.clear();
}

}  // namespace tw::backend
