// Running the git program. Every use of git in the revision history goes
// through this module: git is always a child process, started with a hardened
// environment in a process group of its own, with standard input on the null
// device, no descriptor of the backend beyond 0-2, and a time limit that kills
// the whole group. Errors are plain texts (git's own trimmed standard error,
// or one of the texts below), passed on unchanged by the callers.
//
// Every function blocks its calling thread until the child ends; call them
// from a worker thread (the blocking pool, the history engine's threads),
// never from an asynchronous task. Calls are independent and safe from any
// number of threads at once; serialising git work on one repository is the
// caller's business.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::server::revisions::git {

// Result of a git call: the value, or the error text.
template <class T>
using Result = std::expected<T, std::string>;

// Ordered (name, value) pairs added to git's environment. Besides real
// variables the list may carry control entries, which are never exported:
// `TW_GIT_NO_HOOKS` (hooks are off in every run; writers still pass it to
// say so), and names starting
// with `TW_MANAGED_` are parameters of the managed network transport.
// `GIT_ALLOW_PROTOCOL` "ssh" is exported and also scrubs inherited variables
// that could redirect git (see command()).
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The limit every caller in the system passes.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// The error of a run whose standard output grew past its bound.
inline constexpr std::string_view kOutputTooLarge = "git output too large";

// A child-process description built by command(); nothing is started yet.
struct Command {
    std::string program = "git";    // looked up through the backend's PATH
    std::vector<std::string> args;  // after the program name
    // The complete environment of the child, in order.
    std::vector<std::pair<std::string, std::string>> env;
    // When set, standard output beyond this many bytes ends the run: the
    // child's group is killed and the run fails with kOutputTooLarge.
    std::optional<std::size_t> max_output;
};

// How a finished child ended, with everything it wrote.
struct Output {
    int exit_code = -1;  // the exit status; -1 when a signal ended it
    int signal = 0;      // the terminating signal; 0 after a normal exit
    std::string out;     // raw standard output
    std::string err;     // raw standard error

    bool success() const { return signal == 0 && exit_code == 0; }
};

// The non-empty records of git's "-z" output, in order: the text between
// NUL bytes, an unterminated last record included. The views point into
// `output`.
std::vector<std::string_view> nul_records(std::string_view output);

// True for the entries of an EnvList that steer this module and are never
// exported: `TW_GIT_NO_HOOKS` and names starting with `TW_MANAGED_`.
bool is_control_entry(std::string_view name);

// True for the commands that talk to a remote: "fetch", "push", "ls-remote".
bool is_network_command(const std::vector<std::string>& args);

// The settings every run pins ("-c" pairs), so that a repository
// configuration written by anyone runs no program: no file-system monitor,
// no hooks, no "ext::" transport; a local command (not a network one) also
// reaches no remote at all ("protocol.allow=never", which stops the lazy
// fetch of a promisor remote) and uses plain "ssh". Git offers no setting
// that switches "diff.external" off, so every command here that prints a
// patch passes "--no-ext-diff" and "--no-textconv" itself.
std::vector<std::string> pinned_settings(bool network);

// The child description: "git", "-C" and the working directory, then the
// pinned settings (not for "config", which runs no program and reads the
// repository's own values), then `args`. The environment is the backend's own with
// GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0, LC_ALL=C and LANG=C; with `GIT_ALLOW_PROTOCOL` "ssh"
// in `env`, the inherited GIT_CONFIG_PARAMETERS, GIT_SSH, GIT_PROXY_COMMAND,
// SSH_ASKPASS, GIT_ASKPASS, GIT_COMMON_DIR, GIT_WORK_TREE, GIT_INDEX_FILE and
// GIT_ALTERNATE_OBJECT_DIRECTORIES are removed; then every pair of `env` in
// order (so a pair may override the fixed values), control entries excepted.
// Control entries inherited from the backend's environment are dropped too.
Command command(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                const EnvList& env);

// Runs a built command to completion: standard input the null device (or,
// with `input`, a pipe fed those bytes by a writer thread that then closes
// it; a child that stops reading ends the feeding, and its exit status tells
// what happened), output and error each drained by a reader thread of its own, descriptors 3 and up
// closed in the child, the child leading a new process group. A child still
// running once `limit` has passed is ended with SIGKILL to its whole group
// (so that processes it started die too) and the call fails with "git
// operation timed out". A non-zero exit is not an error here. Errors: "failed
// to run git: {os error}" when the child cannot be started, the operating
// system's text when waiting fails, "git output reader failed" / "git error
// reader failed" or a reader's read error.
Result<Output> output(const Command& command, std::chrono::nanoseconds limit,
                      std::optional<std::string> input = std::nullopt);

// Runs git in `cwd` and answers its raw standard output. Errors: "git is not
// installed" (nothing is started), the errors of output() (kOutputTooLarge
// past `max_output`), and for a non-zero exit or a signal git's standard
// error, decoded with invalid UTF-8 replaced and trimmed (possibly empty).
Result<std::string> run_bytes_with_timeout(const std::filesystem::path& cwd,
                                           const std::vector<std::string>& args, const EnvList& env,
                                           std::chrono::nanoseconds limit,
                                           std::optional<std::size_t> max_output = std::nullopt);

// run_bytes_with_timeout with standard output decoded as UTF-8 (invalid
// sequences replaced by U+FFFD). Not trimmed.
Result<std::string> run_with_timeout(const std::filesystem::path& cwd,
                                     const std::vector<std::string>& args, const EnvList& env,
                                     std::chrono::nanoseconds limit,
                                     std::optional<std::size_t> max_output = std::nullopt);

// For diff commands, where exit status 1 means "differences found": exit 0
// or 1 answers the decoded standard output; any other exit or a signal fails
// with git's trimmed standard error. No extra environment, 60 s limit.
Result<std::string> run_diff(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                             std::optional<std::size_t> max_output = std::nullopt);

// A git child whose standard output is taken in pieces as the caller asks
// for them, so that an answer of any size costs one piece of memory: the
// standard error goes to the null device, and the child is ended (its whole
// group) and reaped when the stream is dropped, finished or not. No time
// limit: a reader that stops reading stops git at a full pipe. Blocking; one
// reader at a time.
class OutputStream {
  public:
    // Starts git in `cwd` with `args` (hardened as command() builds it).
    // Errors: "git is not installed", "failed to run git: {os error}".
    static Result<std::unique_ptr<OutputStream>> start(const std::filesystem::path& cwd,
                                                       const std::vector<std::string>& args);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The next piece, at most `max` bytes; empty once the output has ended
    // and git exited with status 0. Errors: a read error, or "git failed"
    // when git ended otherwise.
    Result<std::string> read(std::size_t max);

  private:
    OutputStream(int pid, int fd) : pid_(pid), fd_(fd) {}
    int pid_;
    int fd_;
    bool reaped_ = false;
};

// For commands whose exit status answers a question: exit 0 is true, a normal
// exit with `false_code` is false, anything else fails with git's trimmed
// standard error. No extra environment, 60 s limit.
Result<bool> check(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                   int false_code);

// The installation test: git is installed when the first entry of PATH that
// holds a regular file named "git" yields a program that exits with status 0
// for "git --version". False when PATH is unset or holds no git. No time
// limit, no hardening.
bool probe();

// probe(), run by the first caller in the process and cached for its life
// (concurrent first callers wait for the one probe). Safe from any thread.
bool available();

// Replaces the cached answer of available(); std::nullopt forgets it so the
// next call probes again. For hosts and tests that decide for themselves.
void override_available(std::optional<bool> value);

}  // namespace tw::server::revisions::git
