/*
 * Creates a file watcher, either inotify-based or polling, and returns it behind the common
 * FsWatch interface.
 */
#include "server/platform/fs_watch.hpp"

#include "server/platform/inotify_watch.hpp"
#include "server/platform/poll_watch.hpp"

namespace tw::server::platform {

std::expected<std::unique_ptr<FsWatch>, std::string> make_native_watch(ChangeHandler handler) {
    auto watch = InotifyWatch::create(std::move(handler));
    // The error text is passed on unchanged; no polling watcher is substituted here.
    if (!watch) return std::unexpected(std::move(watch.error()));
    return std::unique_ptr<FsWatch>(std::move(*watch));
}

std::expected<std::unique_ptr<FsWatch>, std::string> make_poll_watch(
    ChangeHandler handler, std::chrono::milliseconds interval) {
    // Never yields the error alternative.
    return std::unique_ptr<FsWatch>(std::make_unique<PollWatch>(std::move(handler), interval));
}

}  // namespace tw::server::platform
