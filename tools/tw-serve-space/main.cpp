// tw-serve-space: serves one folder through the space server, for end-to-end
// tests, benchmarks and as the remote peer of sync tests. Not part of the
// product: it parses its options, builds the space with the product's one
// assembly (the folder composition of app_builder) and serves it the way the
// desktop backend does: through ServedSpace, behind the listener guard.
//
//   tw-serve-space --folder DIR [--meta-folder DIR] [--bundle DIR [--ssr]] [--port N] [--token T]
//                  [--revisions MODE [--history-timings QUIET,MAX_AGE,SWEEP,SYNC]]
//                  [--profile-name NAME] [--profile-email EMAIL] [--shell BACKEND]
//                  [--search-data DIR [--model-hub URL] [--model-digests FILE]]
//                  [--login DIR]
//
// Binds 127.0.0.1 (port 0: any free port), prints exactly one line
// "listening on 127.0.0.1:PORT" to standard output once it accepts
// connections (log lines go to standard error), and exits with status 0 after
// a graceful shutdown on SIGTERM or SIGINT. With --token every request must
// pass the listener guard (bearer token, origin, no cross-site fetch) and the
// desktop access policy; without it every caller writes. With --meta-folder
// the folder is layered over that folder's pages as the desktop layers a
// space over its meta space (its CONFIG.md shown as METACONFIG.md). Without
// --bundle the fallback route serves the built-in library pages (switched
// off) as the desktop does; with --bundle it serves that client bundle folder
// and its page template, and --ssr renders the requested page into it.
// --revisions managed|unmanaged|disabled keeps the folder's history as the
// desktop does (the same history engine on the server's guard, the desktop's
// timings unless --history-timings gives four milliseconds values); the
// profile options are the local user's name and e-mail that requests carry
// and automatic commits are authored by. --shell names the local-command
// backend as a space's settings do ("local" runs commands); without it
// commands are off. --search-data switches semantic search on with DIR as its
// directory (index files and the model) and registers the folder under its
// path text as the desktop registers a space; the model comes from the hub at
// --model-hub (default the public hub) checked against the sha256sum-style
// --model-digests (default the pinned digests). The search routes answer with
// --token only. On exit the indexing worker is stopped (bounded wait) and the
// process ends without running static destructors.
// --login DIR switches the sign-in server on with the users, secret and
// sessions kept in DIR (see login.hpp): requests then need an access token
// or a signed-in browser's cookie; --token is refused with it.
#include <pthread.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-backend/served_space.hpp"
#include "desktop-services/app_builder.hpp"
#include "desktop-services/brisel_libraries.hpp"
#include "desktop-services/file_io.hpp"
#include "desktop-services/identity.hpp"
#include "desktop-services/semantic_search/service.hpp"
#include "login.hpp"
#include "server-common/process_limits.hpp"
#include "server/async/runtime.hpp"
#include "server/http/server.hpp"

namespace {

struct Options {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> meta_folder;
    std::optional<std::filesystem::path> bundle;
    bool ssr = false;
    std::uint16_t port = 0;
    std::optional<std::string> token;
    std::optional<tw::common::RevisionsMode> revisions;
    tw::desktop::app_builder::HistoryTimings history_timings;
    std::string profile_name;
    std::string profile_email;
    std::optional<std::string> shell_backend;
    std::optional<std::filesystem::path> login;
    std::optional<std::filesystem::path> search_data;
    std::optional<std::string> model_hub;
    std::optional<std::filesystem::path> model_digests;
};

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "tw-serve-space: " << problem << "\n"
              << "usage: tw-serve-space --folder DIR [--meta-folder DIR] [--bundle DIR [--ssr]] "
                 "[--port N] [--token T] [--revisions MODE [--history-timings Q,M,S,Y]] "
                 "[--profile-name NAME] [--profile-email EMAIL] [--shell BACKEND] "
                 "[--search-data DIR [--model-hub URL] [--model-digests FILE]] [--login DIR]\n";
    std::exit(2);
}

// Four milliseconds values separated by commas, each above zero.
std::optional<tw::desktop::app_builder::HistoryTimings> parse_timings(const std::string& text) {
    std::vector<std::chrono::milliseconds> values;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string field = text.substr(start, comma - start);
        char* end = nullptr;
        const unsigned long long ms = std::strtoull(field.c_str(), &end, 10);
        if (field.empty() || *end != '\0' || ms == 0 || field[0] == '-') return std::nullopt;
        values.emplace_back(ms);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (values.size() != 4) return std::nullopt;
    return tw::desktop::app_builder::HistoryTimings{values[0], values[1], values[2], values[3]};
}

Options parse_args(int argc, char** argv) {
    Options options;
    bool have_folder = false;
    bool have_timings = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--folder") {
            options.folder = value();
            have_folder = true;
        } else if (arg == "--meta-folder") {
            options.meta_folder = value();
        } else if (arg == "--bundle") {
            options.bundle = value();
        } else if (arg == "--ssr") {
            options.ssr = true;
        } else if (arg == "--port") {
            std::string text = value();
            char* end = nullptr;
            unsigned long port = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port > 65535) usage("invalid port: " + text);
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--token") {
            options.token = value();
        } else if (arg == "--revisions") {
            std::string mode = value();
            if (mode == "managed") {
                options.revisions = tw::common::RevisionsMode::Managed;
            } else if (mode == "unmanaged") {
                options.revisions = tw::common::RevisionsMode::Unmanaged;
            } else if (mode == "disabled") {
                options.revisions = tw::common::RevisionsMode::Disabled;
            } else {
                usage("invalid revisions mode: " + mode);
            }
        } else if (arg == "--history-timings") {
            std::string text = value();
            auto timings = parse_timings(text);
            if (!timings) usage("invalid history timings: " + text);
            options.history_timings = *timings;
            have_timings = true;
        } else if (arg == "--profile-name") {
            options.profile_name = value();
        } else if (arg == "--profile-email") {
            options.profile_email = value();
        } else if (arg == "--shell") {
            options.shell_backend = value();
        } else if (arg == "--login") {
            options.login = value();
        } else if (arg == "--search-data") {
            options.search_data = value();
        } else if (arg == "--model-hub") {
            options.model_hub = value();
        } else if (arg == "--model-digests") {
            options.model_digests = value();
        } else {
            usage("unknown argument: " + std::string(arg));
        }
    }
    if (!have_folder) usage("--folder is required");
    if (options.ssr && !options.bundle) usage("--ssr needs --bundle");
    if (have_timings && !options.revisions) usage("--history-timings needs --revisions");
    if (options.login && options.token) usage("--login and --token exclude each other");
    if ((options.model_hub || options.model_digests) && !options.search_data)
        usage("--model-hub and --model-digests need --search-data");
    return options;
}

// The process-wide search service of the folder: on, in the given directory,
// with the model files of the given hub and digests.
std::expected<void, std::string> configure_search(const Options& options) {
    namespace search = tw::desktop::semantic_search;
    search::ModelDigests digests = search::pinned_digests();
    if (options.model_digests) {
        auto text = tw::desktop::file_io::read_whole(*options.model_digests);
        if (!text) return std::unexpected(text.error().text);
        auto parsed = search::parse_digests(*text);
        if (!parsed) return std::unexpected(parsed.error());
        digests = std::move(*parsed);
    }
    try {
        search::SharedOptions shared;
        shared.data_dir = *options.search_data;
        shared.model_files = search::ModelFiles(
            options.model_hub.value_or(std::string(search::kHubBase)), std::move(digests));
        shared.enabled = true;
        search::configure_shared(std::move(shared));
    } catch (const std::invalid_argument& refused) {
        return std::unexpected(std::string(refused.what()));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    namespace server = tw::server;
    // Standard output carries the "listening on" line alone.
    spdlog::set_default_logger(spdlog::stderr_color_mt("tw-serve-space"));
    Options options = parse_args(argc, argv);

    // SIGTERM and SIGINT are taken by sigwait below; block them before any
    // thread starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    server::http::ignore_sigpipe();
    // Descriptors up to the hard limit; unused memory handed back when quiet.
    if (auto limit = tw::common::raise_open_file_limit(); !limit)
        spdlog::warn("could not raise the open-file limit: {}", limit.error());
    tw::common::QuietTrim quiet_trim;

    namespace app_builder = tw::desktop::app_builder;
    app_builder::SpaceSpec spec;
    spec.composition = app_builder::Composition::Folder;
    spec.path = options.folder;
    spec.token = options.token;
    spec.meta_folder = options.meta_folder;
    spec.bundle = options.bundle;
    spec.ssr = options.ssr;
    spec.revisions = options.revisions;
    spec.history_timings = options.history_timings;
    spec.shell_backend = options.shell_backend;
    if (options.search_data) {
        if (auto configured = configure_search(options); !configured) {
            std::cerr << "tw-serve-space: " << configured.error() << "\n";
            return 1;
        }
        spec.search = true;
    }
    app_builder::ProcessContext context;
    context.libraries = std::make_shared<tw::desktop::BriselLibraries>(false, "");
    context.identity =
        std::make_shared<tw::desktop::AppIdentity>(options.profile_name, options.profile_email);
    if (options.login) {
        auto login = tw::tools::open_login_server(*options.login);
        if (!login) {
            std::cerr << "tw-serve-space: " << login.error() << "\n";
            return 1;
        }
        spec.login = login->login;
        spec.authorizer = login->authorizer;
        context.identity = login->identity;
    }
    auto assembled = app_builder::build_space(std::move(spec), context);
    if (!assembled) {
        std::cerr << "tw-serve-space: " << assembled.error() << "\n";
        return 1;
    }

    auto listener = server::http::Listener::bind("127.0.0.1", options.port);
    if (!listener) {
        std::cerr << "tw-serve-space: cannot listen on 127.0.0.1:" << options.port << ": "
                  << listener.error() << "\n";
        return 1;
    }

    server::async::Runtime runtime({.name = "tw-http"});
    {
        auto served = tw::backend::ServedSpace::start(runtime, std::move(*listener),
                                                      std::move(assembled->server), options.token);
        if (!served) {
            std::cerr << "tw-serve-space: " << served.error() << "\n";
            return 1;
        }
        std::cout << "listening on 127.0.0.1:" << (*served)->port() << std::endl;

        int received = 0;
        sigwait(&signals, &received);
        spdlog::info("[http] signal {} received, shutting down", received);
        (*served)->stop(std::chrono::seconds(10));
    }
    runtime.stop();
    if (options.search_data) {
        // The search worker may be inside the model runtime or a download:
        // statics are not destroyed under it.
        tw::desktop::semantic_search::shutdown_shared(std::chrono::seconds(3));
        std::cout.flush();
        _exit(0);
    }
    return 0;
}
