#include "desktop-backend/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "desktop-backend/space_window.hpp"
#include "desktop-services/app_builder.hpp"
#include "desktop-services/space_registry.hpp"
#include "server/http/server.hpp"
#include "server/runtime/client.hpp"
#include "server/runtime/logs.hpp"

namespace tw::backend {

namespace asio = boost::asio;
namespace async = tw::server::async;
namespace registry = desktop::space_registry;

namespace {

void write_stderr_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The path with symbolic links resolved, absolute; the system's text when it
// cannot be resolved.
std::expected<std::filesystem::path, std::string> canonical_folder(const std::string& folder) {
    std::error_code error;
    auto path = std::filesystem::canonical(folder, error);
    if (error) return std::unexpected(common::os_error_text(error.value()));
    return path;
}

// Passes every new sync-diagnostics snapshot of the space to the shell, and
// clears the space's join-pending mark once a sync has completed. Runs on the
// thread that publishes the snapshot.
void report_sync_diagnostics(const desktop::sync::types::SyncDiagnosticsUpdate& update) {
    if (update.snapshot.lastSuccessAt) {
        if (auto cleared = registry::set_join_pending(update.spaceId, false); !cleared) {
            write_stderr_line(fmt::format("Could not record first sync for {}: {}", update.spaceId,
                                          cleared.error()));
        }
    }
    (void)transport::emit(
        transport::event_message("sync-diagnostics", desktop::sync::types::to_json(update)));
}

// Hands every page the space's windows ask to open to the shell, until the
// queue closes or the space's server shuts down.
asio::awaitable<void> forward_new_windows(std::string space,
                                          async::QueueReceiver<std::string> windows,
                                          async::ShutdownReceiver stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (stop.has_changed() || stop.is_closed()) co_return;
        auto next = co_await (windows.receive() || stop.changed());
        if (next.index() != 0) co_return;
        const auto& path = std::get<0>(next);
        if (!path) co_return;
        (void)transport::emit(transport::new_window_message(space, *path));
    }
}

}  // namespace

Supervisor::Supervisor(tw::server::async::Runtime& runtime, Bridge bridge)
    : runtime_(runtime), bridge_(std::move(bridge)) {}

Supervisor::~Supervisor() { (void)suspend(std::nullopt); }

transport::Outcome Supervisor::open(const OpenSpace& request) {
    if (table_.contains(request.id)) return std::unexpected(std::string("Space already open"));
    const std::vector<std::string> running = running_folders();
    if (request.token.size() < kMinTokenBytes) {
        return std::unexpected(std::string("A private token of at least 32 bytes is required"));
    }
    // From here on the listener is closed again (destroyed) by every refusal.
    auto listener = tw::server::http::Listener::bind("127.0.0.1", request.port);
    if (!listener) return std::unexpected(listener.error());
    const std::uint16_t port = listener->port();

    auto entry = registry::get_space(request.id);
    if (!entry) return std::unexpected(std::string("Space not found"));
    auto folder = canonical_folder(entry->folderPath);
    if (!folder) return std::unexpected(folder.error());
    for (const auto& other : running) {
        auto other_folder = canonical_folder(other);
        if (other_folder && *other_folder == *folder) {
            return std::unexpected(std::string("Space folder already open"));
        }
    }

    auto windows = async::make_bounded_queue<std::string>(kNewWindowCapacity);
    auto runtime_backend = std::make_shared<tw::server::runtime::ClientRuntime>(
        std::make_unique<transport::PipeTransport>(request.id, bridge_),
        tw::server::runtime::LogBuffer());

    desktop::AppStateOptions options;
    options.page_head = space_window_head_html();
    options.token = request.token;
    options.runtime = runtime_backend;
    options.on_sync_diagnostics = report_sync_diagnostics;
    auto built = desktop::app_builder::build_app_state(
        entry->folderPath, std::nullopt, std::move(windows.sender), std::move(options));
    if (!built) return std::unexpected(built.error());

    RunningSpace space;
    space.folder = entry->folderPath;
    space.sync = built->sync_manager;
    if (built->server.app) space.diagnostics = built->server.app->sync_diagnostics;
    // The window forwarder ends with the server: without the server's
    // shutdown signal it could outlive the space.
    if (!built->server.shutdown) {
        if (space.sync) (void)space.sync->stop_and_join();
        return std::unexpected(std::string("the space has no shutdown signal"));
    }
    async::ShutdownReceiver forwarder_stop = built->server.shutdown->subscribe();

    auto served =
        ServedSpace::start(runtime_, std::move(*listener), std::move(built->server), request.token);
    if (!served) {
        if (space.sync) (void)space.sync->stop_and_join();
        return std::unexpected(served.error());
    }
    space.server = std::move(*served);
    asio::co_spawn(
        runtime_.executor(),
        forward_new_windows(request.id, std::move(windows.receiver), std::move(forwarder_stop)),
        asio::detached);

    Json reply = Json::object();
    reply["id"] = request.id;
    reply["port"] = port;
    reply["folder"] = entry->folderPath;
    reply["single_file"] = entry->ephemeral.has_value();
    table_.emplace(request.id, std::move(space));
    return reply;
}

transport::Outcome Supervisor::suspend(const std::optional<std::vector<std::string>>& ids) {
    const std::vector<std::string> targets = ids ? *ids : running_ids();

    // Every target's sync is asked to stop and every server starts draining
    // before the first wait, so the spaces wind down side by side.
    for (const auto& id : targets) {
        auto it = table_.find(id);
        if (it != table_.end() && it->second.sync) it->second.sync->stop();
    }
    for (const auto& id : targets) {
        auto it = table_.find(id);
        if (it != table_.end() && it->second.server) it->second.server->shutdown();
    }

    std::optional<std::string> failure;
    std::vector<RunningSpace> stopping;
    for (const auto& id : targets) {
        auto node = table_.extract(id);
        if (node.empty()) continue;
        RunningSpace& space = node.mapped();
        if (space.sync) {
            try {
                if (auto joined = space.sync->stop_and_join(); !joined) failure = joined.error();
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        stopping.push_back(std::move(space));
    }

    // One grace for all servers, then every server still busy is cut at
    // once: however many spaces and requests there are, the wait is the
    // grace plus the bounded wait for the cuts.
    const auto deadline = std::chrono::steady_clock::now() + ServedSpace::kGrace;
    for (auto& space : stopping) {
        if (!space.server) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!space.server->wait_for(std::max(left, std::chrono::milliseconds(0))))
            space.server->abort();
    }
    for (auto& space : stopping) {
        if (space.server) space.server->stop(std::chrono::milliseconds(0));
    }
    if (failure) return std::unexpected(*failure);
    return Json();
}

std::vector<std::string> Supervisor::running_ids() const {
    std::vector<std::string> ids;
    ids.reserve(table_.size());
    for (const auto& [id, space] : table_) ids.push_back(id);
    return ids;
}

std::vector<std::string> Supervisor::running_folders() const {
    std::vector<std::string> folders;
    folders.reserve(table_.size());
    for (const auto& [id, space] : table_) folders.push_back(space.folder);
    return folders;
}

std::shared_ptr<desktop::sync::SyncDiagnostics> Supervisor::diagnostics_of(
    const std::string& id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second.diagnostics;
}

}  // namespace tw::backend
