// Recursive change notification for a folder tree: the platform layer under
// the space's file watcher. Two implementations exist: the native one
// (inotify) and a polling scanner that compares file metadata at a fixed
// interval. Both deliver through the same handler, and both are driven by the
// thread that owns them (`pump`), so watching a space costs that one thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::server::platform {

enum class ChangeKind {
    Any,     // something happened to the paths
    Access,  // the paths were only opened or read
    Create,
    Modify,
    Remove,
    Other,
};

// One notification: what happened and to which absolute paths.
struct Change {
    ChangeKind kind = ChangeKind::Any;
    std::vector<std::filesystem::path> paths;
    // Notifications were lost (the kernel queue overflowed, or a whole folder
    // moved so that the files below it changed names unseen): only a fresh
    // look at the whole tree tells what changed. `paths` may still name what
    // is known.
    bool rescan = false;
};

// Receives a notification, or the text of a run-time watcher error. Called
// on the thread that calls `watch` or `pump`, never concurrently.
using ChangeHandler = std::function<void(std::expected<Change, std::string>)>;

// Watches one folder tree. Not safe for concurrent use, except `wake`: one
// owner calls `watch` once and then `pump` repeatedly. Folders whose name begins with "."
// below the root are not watched: a space never shows anything below them.
class FsWatch {
  public:
    virtual ~FsWatch() = default;

    // Starts watching `root` (an existing folder) and everything below it.
    // Fails with a displayable text when the root itself cannot be watched;
    // folders below it that cannot be watched are reported to the handler as
    // errors and skipped.
    virtual std::expected<void, std::string> watch(const std::filesystem::path& root) = 0;

    // Waits up to `timeout` for notifications and hands those that arrived to
    // the handler; returns as soon as it delivered something, or when the
    // time is up.
    virtual void pump(std::chrono::milliseconds timeout) = 0;

    // Makes the pump under way, or else the next one, return at once without
    // delivering anything, so that its owner can notice a request to stop.
    // Safe from any thread while the watch exists.
    virtual void wake() = 0;
};

// The operating system's change notification (inotify): every folder of the
// tree is watched, folders created or moved in are watched as they appear and
// their entries reported (a file created right after its folder would
// otherwise go unseen), a kernel queue overflow is reported as a rescan, and
// running out of watches is reported as an error.
std::expected<std::unique_ptr<FsWatch>, std::string> make_native_watch(ChangeHandler handler);

// A scanner that lists the tree every `interval` and reports every path whose
// type, size or modification time changed, appeared or vanished since the
// previous scan.
std::expected<std::unique_ptr<FsWatch>, std::string> make_poll_watch(
    ChangeHandler handler, std::chrono::milliseconds interval);

}  // namespace tw::server::platform
