// The native FsWatch of Linux, over inotify.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/platform/fs_watch.hpp"

struct inotify_event;

namespace tw::server::platform {

// inotify watches single folders, so every folder of the tree gets its own
// watch. A folder that appears (created or moved in) is watched at once and
// everything already inside it is reported as created: files made between
// the folder's creation and its watch would otherwise be missed. A folder
// moved away takes its watches with it; since the names of everything below
// it changed unseen, that is reported as a rescan, as is a queue overflow
// (after which every folder is watched again, in case some appeared while
// notifications were lost).
class InotifyWatch final : public FsWatch {
  public:
    // Creates the inotify instance; the text of the system error on failure.
    static std::expected<std::unique_ptr<InotifyWatch>, std::string> create(ChangeHandler handler);
    ~InotifyWatch() override;
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    std::expected<void, std::string> watch(const std::filesystem::path& root) override;
    void pump(std::chrono::milliseconds timeout) override;
    void wake() override;

    // Number of folders currently watched.
    std::size_t watched_folders() const { return folders_.size(); }

  private:
    InotifyWatch(int fd, int wake_fd, ChangeHandler handler);

    // Watches `dir` and every folder below it (dot folders excepted). When
    // `found` is given, every entry met below `dir` is appended to it.
    void watch_tree(const std::filesystem::path& dir, std::vector<std::filesystem::path>* found);
    bool add_folder(const std::filesystem::path& dir);
    void forget_tree(const std::filesystem::path& dir);
    // Reads what is available; returns whether anything was delivered.
    bool drain();
    void handle(const inotify_event& event, std::vector<Change>& out);
    void report_error(std::string text);

    int fd_;
    int wake_fd_;  // an eventfd: readable once wake() asked the pump to return
    ChangeHandler handler_;
    std::filesystem::path root_;
    std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor → folder
};

}  // namespace tw::server::platform
