// Which git remote a repository may talk to, and with which environment.
//
// The destination is pinned to the single, plainly configured URL of the
// checked-out branch's remote: several URLs, a separate push URL, URL
// rewriting rules and git's "transport::address" form are refused. A pinned
// connection identity, when recorded, must match. In ambient mode ssh is left
// to the user's own setup (non-interactive); in managed-key mode the
// environment names a private key from the key store and switches off every
// user and system git configuration, so that the managed transport (see
// transport.hpp) runs the network command in isolation.
//
// Files read under the settings folder (none is ever written here):
//   git-keys/{connection}            the connection's ssh private key
//   git-keys/known_hosts             the known-hosts file of managed connections
//   git-connections/{connection}.identity   the pinned identity (64 hex digits)
//
// Every function blocks on git; call them from worker threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/revisions/git.hpp"
#include "server/revisions/sync.hpp"

namespace tw::server::revisions::keys {

using sync::SyncError;
using sync::SyncResult;

// The environment for the network commands of one sync step. Managed-key
// mode reads the key (MissingManagedKey when unreadable or empty), checks the
// destination with ssh only, compares the pinned identity when its file is
// readable UTF-8 (UnsafeTransport on any difference, no trimming) and answers
// the key-store environment, the transport's control entries and the
// isolating variables. Ambient mode answers ambient_envs().
SyncResult<git::EnvList> checked_envs_for_mode(const std::filesystem::path& settings_folder,
                                               bool managed_key, std::string_view connection,
                                               const std::filesystem::path& repo);

// The one URL of the branch's remote. NoRemote when git cannot list it;
// UnsafeTransport for several or differing URLs, any insteadOf or
// pushInsteadOf rule, an unsafe URL, or (with `ssh_only`) a URL that is not
// ssh. Errors of sync::resolve_target pass through.
SyncResult<std::string> checked_destination(const std::filesystem::path& repo, bool ssh_only);

// Lowercase hex SHA-256 over the destination, HEAD's short branch name (as
// git prints it), every "branch." setting and the key bytes, each field
// preceded by its length as a 64-bit little-endian number. DetachedHead when
// HEAD names no branch.
SyncResult<std::string> identity(const std::filesystem::path& repo, std::string_view destination,
                                 std::string_view key);

// GIT_SSH_COMMAND for the connection's key when its file exists; else empty.
git::EnvList envs(const std::filesystem::path& settings_folder, std::string_view connection);

// A non-interactive ssh unless the user chose an ssh command (through
// GIT_SSH_COMMAND in the backend's environment or core.sshCommand).
git::EnvList ambient_envs(const std::filesystem::path& repo);

// The ssh command of managed-key mode: no user ssh configuration, only the
// given identity, no agent, no prompts, host keys recorded on first contact
// in `known_hosts` and held to afterwards.
std::string ssh_command(const std::filesystem::path& identity_file,
                        const std::filesystem::path& known_hosts);

// The path as UTF-8 (invalid sequences replaced) in single quotes, each
// single quote written as '"'"'.
std::string shell_quote(const std::filesystem::path& path);

// True for an ssh URL ("ssh://..." or the scp-like "host:path"); white space
// is judged by Unicode rules.
bool is_ssh_url(std::string_view url);

// True for an empty URL, one starting with "-", holding a line break, or in
// git's "transport::address" form.
bool is_unsafe_url(std::string_view url);

}  // namespace tw::server::revisions::keys
