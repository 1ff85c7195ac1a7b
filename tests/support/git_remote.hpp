// Git remote fixtures: a bare remote with clones made through the git command
// line, and a fake `ssh` that serves a remote command locally.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::test {

// A bare repository "remote.git" on branch "main" inside `root`, and clones
// of it made with `git clone` (remote "origin", a file:// URL).
class GitRemote {
  public:
    explicit GitRemote(std::filesystem::path root);

    const std::filesystem::path& bare() const { return bare_; }
    std::string url() const { return "file://" + bare_.string(); }

    // Clones the remote into `root`/`name` with HEAD on "main".
    RepoBuilder clone(const std::string& name) const;

  private:
    std::filesystem::path root_;
    std::filesystem::path bare_;
};

// A folder put first on PATH holding an executable "ssh" that appends each of
// its arguments on a line of its own to log() (then a line "--"), and runs
// its last argument with sh in an environment without git's variables, the
// way an ssh server would run the remote command.
class FakeSsh {
  public:
    FakeSsh();

    std::filesystem::path log() const { return dir_.path() / "ssh.log"; }
    // The log's content; empty when ssh never ran.
    std::string logged() const;

  private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

}  // namespace tw::test
