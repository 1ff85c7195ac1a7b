// tw-serve-space: serves one folder through the space server, for end-to-end
// tests, benchmarks and as the remote peer of sync tests. Not part of the
// product.
//
//   tw-serve-space --folder DIR [--port N] [--token T]
//
// Binds 127.0.0.1 (port 0: any free port), prints exactly one line
// "listening on 127.0.0.1:PORT" to standard output once it accepts
// connections, and exits with status 0 after a graceful shutdown on SIGTERM
// or SIGINT. With --token every request needs "Authorization: Bearer T" (the
// desktop access policy); without it every caller writes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#include <spdlog/spdlog.h>

#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/http_server/authorizer.hpp"
#include "desktop-services/identity.hpp"
#include "server-common/space/disk.hpp"
#include "server/auth/access.hpp"
#include "server/blocking.hpp"
#include "server/channels.hpp"
#include "server/fs_guard.hpp"
#include "server/http/runtime.hpp"
#include "server/http/server.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "server/watcher.hpp"

namespace {

struct Options {
    std::filesystem::path folder;
    std::uint16_t port = 0;
    std::optional<std::string> token;
};

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "tw-serve-space: " << problem << "\n"
              << "usage: tw-serve-space --folder DIR [--port N] [--token T]\n";
    std::exit(2);
}

Options parse_args(int argc, char** argv) {
    Options options;
    bool have_folder = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--folder") {
            options.folder = value();
            have_folder = true;
        } else if (arg == "--port") {
            std::string text = value();
            char* end = nullptr;
            unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port > 65535) usage("invalid port: " + text);
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--token") {
            options.token = value();
        } else {
            usage("unknown argument: " + std::string(arg));
        }
    }
    if (!have_folder) usage("--folder is required");
    return options;
}

// True when `header` is exactly "Bearer " followed by `token`; the token is
// compared over its whole length so the time taken does not reveal it.
bool bearer_matches(std::optional<std::string_view> header, const std::string& token) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!header || header->size() != kScheme.size() + token.size() || !header->starts_with(kScheme)) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>((*header)[kScheme.size() + i] ^ token[i]);
    return diff == 0;
}

// The listener's guard, as the desktop backend puts it around a space: no
// request reaches the server without the bearer token (401, empty body).
tw::server::http::Handler require_bearer(std::string token, tw::server::http::Handler inner) {
    using tw::server::http::Request;
    using tw::server::http::Response;
    return [token = std::move(token), inner = std::move(inner)](Request& request) -> tw::server::http::Task<Response> {
        if (!bearer_matches(request.headers.get("Authorization"), token)) co_return Response::empty(401);
        co_return co_await inner(request);
    };
}

}  // namespace

int main(int argc, char** argv) {
    namespace server = tw::server;
    Options options = parse_args(argc, argv);

    // SIGTERM and SIGINT are taken by sigwait below; block them before any
    // thread starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    server::http::ignore_sigpipe();

    auto space = tw::common::space::DiskSpacePrimitives::create(options.folder, "");
    if (!space) {
        std::cerr << "tw-serve-space: " << space.error().message() << "\n";
        return 1;
    }

    server::BlockingPool blocking;
    server::ShutdownSignal shutdown_signal;

    server::ServerState fields;
    fields.space = *space;
    fields.bundle = std::make_shared<tw::desktop::BriselLibraries>(false, "");
    fields.boot_config.space_folder_path = options.folder.string();
    fields.boot_config.space_name = options.folder.filename().string();
    fields.space_path = options.folder.string();
    fields.version = TW_VERSION;
    fields.theme_color = "#e1e1e1";
    fields.access_policy = std::make_shared<server::auth::AuthorizedPolicy>();
    fields.shutdown = shutdown_signal.subscribe();
    fields.fs_guard = std::make_shared<server::FsGuard>();
    // File-change events come from the folder's watcher (TW_FS_WATCH: auto,
    // poll or off). Without a watcher the channel still exists, and nothing
    // is ever published on it.
    if (auto watcher = server::start_watcher(options.folder, std::nullopt, server::WatchMode::from_env(),
                                             fields.fs_guard)) {
        fields.fs_events = watcher->events;
    } else {
        fields.fs_events = std::make_shared<server::BroadcastChannel<server::FsEvent>>(server::kFsEventCapacity);
    }
    fields.identity = std::make_shared<tw::desktop::AppIdentity>("", "");

    auto listener = server::http::Listener::bind("127.0.0.1", options.port);
    if (!listener) {
        std::cerr << "tw-serve-space: cannot listen on 127.0.0.1:" << options.port << ": " << listener.error() << "\n";
        return 1;
    }
    std::uint16_t port = listener->port();

    std::shared_ptr<const server::ServerState> state;
    if (options.token) {
        auto authorizer = tw::desktop::http_server::AppAuthorizer::create(*options.token);
        if (!authorizer) {
            std::cerr << "tw-serve-space: " << authorizer.error() << "\n";
            return 1;
        }
        (*authorizer)->set_port(port);
        auto built = tw::desktop::http_server::make_desktop_server_state(std::move(fields), *authorizer);
        if (!built) {
            std::cerr << "tw-serve-space: " << built.error() << "\n";
            return 1;
        }
        state = *built;
    } else {
        state = std::make_shared<const server::ServerState>(std::move(fields));
    }

    server::http::IoRuntime runtime;
    {
        auto handler = server::build_router(state);
        if (options.token) handler = require_bearer(*options.token, std::move(handler));
        server::http::HttpServer http(runtime, std::move(*listener), std::move(handler));
        std::cout << "listening on 127.0.0.1:" << port << std::endl;

        int received = 0;
        sigwait(&signals, &received);
        spdlog::info("[http] signal {} received, shutting down", received);

        // End event streams first, then stop accepting and wait for the
        // requests in flight.
        shutdown_signal.send({});
        http.shutdown();
        if (!http.wait_for(std::chrono::seconds(10))) {
            spdlog::warn("[http] connections still open after 10 seconds; closing them");
            http.abort();
            http.wait_for(std::chrono::seconds(2));
        }
    }
    // Dropping the state closes its channels while the workers still run,
    // so any task still waiting on them ends before the runtime stops.
    state.reset();
    runtime.stop();
    return 0;
}
