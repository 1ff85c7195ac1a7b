/*
 * Runs child processes and builds git fixtures on top of them. Each RepoBuilder operation that
 * needs git goes through git() or git_status(), which assemble a command line and hand it to
 * run_process; git() turns a non-zero exit into an exception, while git_status() returns it.
 * GitIsolation, FakeGit and AvailabilityOverride change process-wide state, the environment or the
 * cached git answer, for as long as they live, so they must exist before the commands they are
 * meant to affect.
 */
#include "support/git_repo.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "server/revisions/git.hpp"

extern char** environ;

namespace tw::test {

namespace {

// Reads until end of file and then closes fd, so the caller must not close it again. An
// interrupted read is retried; another error ends the loop and returns what has arrived so far.
std::string drain(int fd) {
    std::string data;
    std::array<char, 4096> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            data.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return data;
}

const std::vector<std::string> kIdentity = {"-c", "user.name=Builder", "-c",
                                            "user.email=builder@example.invalid"};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
    // descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawnp wants mutable char pointers, so args points into this copy, which must stay
    // alive and unchanged until the spawn.
    std::vector<std::string> items = argv;
    std::vector<char*> args;
    for (auto& item : items) args.push_back(item.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends are closed next; while one stayed open, drain would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ProcessResult result;
    // Both pipes are read at once: a child blocked on a full error pipe would never finish its
    // output, and reading them in turn would deadlock.
    std::thread err_reader([&] { result.err = drain(err[0]); });
    result.out = drain(out[0]);
    err_reader.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// home_ is declared before home_env_, so the folder exists by the time HOME is pointed at it.
GitIsolation::GitIsolation()
    : home_env_("HOME", home_.path().c_str()),
      global_("GIT_CONFIG_GLOBAL", "/dev/null"),
      nosystem_("GIT_CONFIG_NOSYSTEM", "1") {}

RepoBuilder::RepoBuilder(std::filesystem::path dir, bool init) : dir_(std::move(dir)) {
    if (!init) return;
    std::filesystem::create_directories(dir_);
    git({"init", "-q"});
}

std::string RepoBuilder::git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", dir_.string()};
    // The identity's -c options have to precede the subcommand, so args starts with the
    // subcommand, which the error message names.
    argv.insert(argv.end(), kIdentity.begin(), kIdentity.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv);
    if (result.exit_code != 0)
        throw std::runtime_error("git " + args.at(0) + " failed: " + result.err);
    return result.out;
}

int RepoBuilder::git_status(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", dir_.string()};
    argv.insert(argv.end(), kIdentity.begin(), kIdentity.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv).exit_code;
}

void RepoBuilder::write(std::string_view relative, std::string_view content) const {
    auto target = dir_ / std::filesystem::path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) throw std::runtime_error("cannot write " + target.string());
}

std::string RepoBuilder::commit_all(std::string_view message) const {
    git({"add", "-A"});
    // --no-verify keeps pre-commit and commit-msg hooks from stopping the commit. With nothing to
    // commit, git exits non-zero and this throws.
    git({"commit", "-q", "--no-verify", "-m", std::string(message)});
    auto id = git({"rev-parse", "HEAD"});
    return id.substr(0, id.find('\n'));
}

void RepoBuilder::hook(std::string_view name, std::string_view script) const {
    // Asking git for the folder also works where .git is a file, as in a linked worktree.
    auto path = git({"rev-parse", "--absolute-git-dir"});
    path = path.substr(0, path.find('\n'));
    auto target = std::filesystem::path(path) / "hooks" / std::filesystem::path(name);
    std::filesystem::create_directories(target.parent_path());
    {
        // The inner block closes the file before it becomes executable; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file << script;
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
}

std::string RepoBuilder::last_commit() const {
    auto line = git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"});
    if (line.ends_with('\n')) line.pop_back();
    return line;
}

int RepoBuilder::commit_count() const {
    // Before the first commit HEAD names no object, and rev-list would make git() throw.
    if (git_status({"rev-parse", "--verify", "--quiet", "HEAD"}) != 0) return 0;
    return std::stoi(git({"rev-list", "--count", "HEAD"}));
}

std::vector<std::string> RepoBuilder::head_files() const {
    auto listing = git({"ls-tree", "-r", "-z", "--name-only", "HEAD"});
    std::vector<std::string> files;
    std::size_t start = 0;
    // -z ends each path with a NUL and leaves unusual names unquoted. For "a\0b/c\0", end is 1 and
    // then 5, giving "a" and "b/c", and start reaches 6, the size.
    while (start < listing.size()) {
        auto end = listing.find('\0', start);
        if (end == std::string::npos) end = listing.size();
        if (end > start) files.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

FakeGit::FakeGit(std::string_view script, std::optional<bool> available) {
    dir_.write("git", script);
    std::filesystem::permissions(dir_.path() / "git", std::filesystem::perms::owner_all);
    // Set after the script is in place; the system folders let it find its interpreter and usual
    // tools.
    path_.emplace("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str());
    server::revisions::git::override_available(available);
}

FakeGit::~FakeGit() { server::revisions::git::override_available(std::nullopt); }

AvailabilityOverride::AvailabilityOverride(std::optional<bool> value) {
    server::revisions::git::override_available(value);
}

// Clears the override instead of restoring an earlier one, so an enclosing override ends here too.
AvailabilityOverride::~AvailabilityOverride() {
    server::revisions::git::override_available(std::nullopt);
}

}  // namespace tw::test
