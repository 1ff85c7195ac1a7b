// The managed network transport: each "fetch", "push" or "ls-remote" of
// managed-key mode runs against a throw-away bare repository
// "tarnwick-git-{uuid}" (mode 0700) in the system's temporary directory. It
// shares the real repository's object store, has a minimal configuration of
// its own, the branch's ref and a private copy of the key, so neither the
// real repository's configuration, hooks and credential programs nor the
// user's configuration take part. run_bytes_with_timeout() uses it whenever
// the environment list carries `TW_MANAGED_DESTINATION`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/revisions/git.hpp"

namespace tw::server::revisions::git {

class ManagedTransport {
  public:
    // Checks the arguments and the key against the control entries of `env`
    // and builds the throw-away repository. Errors: "managed network
    // operation must name its checked destination", "missing managed key",
    // "managed key is missing", "managed key changed after its credential
    // check", "invalid local branch", "missing host key store", git's error
    // text, or the operating system's. Nothing is left behind on failure.
    static Result<ManagedTransport> prepare(const std::filesystem::path& repo,
                                            const std::vector<std::string>& args,
                                            const EnvList& env);

    ManagedTransport(ManagedTransport&& other) noexcept;
    ManagedTransport& operator=(ManagedTransport&&) = delete;
    ManagedTransport(const ManagedTransport&) = delete;
    ManagedTransport& operator=(const ManagedTransport&) = delete;
    // Removes the throw-away directory with everything in it.
    ~ManagedTransport();

    const std::filesystem::path& dir() const { return dir_; }
    // The environment to run the command with: the caller's without control
    // entries and ssh command, plus GIT_DIR, GIT_OBJECT_DIRECTORY and the
    // managed ssh command.
    const EnvList& env() const { return env_; }
    // The real FETCH_HEAD (set only for "fetch").
    const std::optional<std::filesystem::path>& fetch_head() const { return fetch_head_; }

    // After a successful fetch: replaces the real FETCH_HEAD with the one git
    // wrote here, through a temporary sibling and a rename. Does nothing for
    // other commands.
    Result<void> finish() const;

  private:
    explicit ManagedTransport(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path dir_;  // empty once moved from
    EnvList env_;
    std::optional<std::filesystem::path> fetch_head_;
};

// A fresh random UUID, version 4, hyphenated lowercase.
std::string random_uuid();

}  // namespace tw::server::revisions::git
