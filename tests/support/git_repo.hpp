// Git fixtures: an isolated git configuration for one test, a repository
// builder that works through the real git command line, and fake `git`
// programs put first on PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::test {

// The outcome of a program run by run_process.
struct ProcessResult {
    int exit_code = -1;  // -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] looked up through PATH) in `cwd` (empty: the test's
// own folder) with standard input the null device, and waits for it.
// Throws when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {});

// Keeps the user's and the system's git configuration out of one test: HOME
// is a fresh temporary folder, GIT_CONFIG_GLOBAL=/dev/null and
// GIT_CONFIG_NOSYSTEM=1, until the object goes out of scope.
class GitIsolation {
  public:
    GitIsolation();

  private:
    TempDir home_;
    ScopedEnv home_env_;
    ScopedEnv global_;
    ScopedEnv nosystem_;
};

// A git repository in a folder, built through the real git command line
// (with an identity of its own, "Builder <builder@example.invalid>").
class RepoBuilder {
  public:
    // Runs "git init -q" in `dir`, creating the folder first; with `init`
    // false, works on the repository already there.
    explicit RepoBuilder(std::filesystem::path dir, bool init = true);

    const std::filesystem::path& dir() const { return dir_; }

    // Runs git in the folder; throws with git's error output when it fails.
    std::string git(const std::vector<std::string>& args) const;
    // Runs git in the folder and answers its exit status only.
    int git_status(const std::vector<std::string>& args) const;

    // Writes a file below the folder, creating its parent folders.
    void write(std::string_view relative, std::string_view content) const;
    // Stages everything and commits it; answers the new commit's id.
    std::string commit_all(std::string_view message) const;
    // Installs an executable hook script.
    void hook(std::string_view name, std::string_view script) const;

    // `git log -1 --format=%an <%ae>|%cn <%ce>|%s`, without the line feed.
    std::string last_commit() const;
    // Number of commits reachable from HEAD (0 without commits).
    int commit_count() const;
    // Paths of the last commit's tree, one per entry, in git's order.
    std::vector<std::string> head_files() const;

  private:
    std::filesystem::path dir_;
};

// A folder put first on PATH (followed by /usr/bin and /bin) holding an
// executable "git" with the given text (a complete script, "#!" line
// included). With `available` set, git::available() answers it for the
// object's life; the cached answer is forgotten again afterwards.
class FakeGit {
  public:
    explicit FakeGit(std::string_view script, std::optional<bool> available = true);
    ~FakeGit();
    FakeGit(const FakeGit&) = delete;
    FakeGit& operator=(const FakeGit&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

// Sets the answer of git::available() for one scope and forgets it afterwards.
class AvailabilityOverride {
  public:
    explicit AvailabilityOverride(std::optional<bool> value);
    ~AvailabilityOverride();
    AvailabilityOverride(const AvailabilityOverride&) = delete;
    AvailabilityOverride& operator=(const AvailabilityOverride&) = delete;
};

}  // namespace tw::test
