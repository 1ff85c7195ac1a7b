/*
 * Works out the extra environment for a git command that talks to a remote, and refuses when the
 * remote's address is not plainly what the repository configures. checked_envs_for_mode drives the
 * rest: it reads the key file in managed mode, has checked_destination settle on one URL, compares
 * a stored identity hash if there is one, then returns an EnvList. Nothing is cached between
 * calls, so each call reads the key file and the repository's configuration afresh. The order
 * matters, because the identity hash takes in both the key bytes and the checked URL.
 */
#include "server/revisions/keys.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"

namespace tw::server::revisions::keys {

namespace {

using Kind = SyncError::Kind;

// Passes no extra environment, so these reads also see the user's and the system's git
// configuration, including URL rewriting rules set there.
git::Result<std::string> run(const std::filesystem::path& repo, std::vector<std::string> args) {
    return git::run_with_timeout(repo, args, {}, git::kDefaultTimeout);
}

// The whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error is
    // rejected here.
    if (in.bad()) return std::nullopt;
    return data;
}

std::string utf8_path(const std::filesystem::path& path) {
    return common::unicode::to_valid_utf8_lossy(path.native());
}

// Exactly one line: text without a line feed, optionally ended by one.
bool is_one_line(std::string_view text) {
    // "a\n" passes, while "a\nb\n" and a lone "\n" do not, so a remote with two URLs or an empty
    // one is refused by checked_destination.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return !text.empty() && text.find('\n') == std::string_view::npos;
}

bool has_white_space(std::string_view text) {
    // The loop has no step of its own: next_code_point moves pos past the character it decodes.
    for (std::size_t pos = 0; pos < text.size();) {
        if (common::unicode::is_white_space(common::unicode::next_code_point(text, pos))) {
            return true;
        }
    }
    return false;
}

// Writes the length as eight bytes, lowest first, before the text, so that field boundaries count
// in the hash: "ab" then "c" differs from "a" then "bc". A length of 300 starts with the bytes
// 0x2c 0x01.
void append_field(std::string& out, std::string_view field) {
    std::uint64_t size = field.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    out.append(field);
}

std::filesystem::path key_path(const std::filesystem::path& settings, std::string_view connection) {
    return settings / "git-keys" / std::filesystem::path(std::string(connection));
}

std::filesystem::path known_hosts_path(const std::filesystem::path& settings) {
    return settings / "git-keys" / "known_hosts";
}

}  // namespace

bool is_unsafe_url(std::string_view url) {
    if (url.empty() || url.starts_with('-')) return true;
    if (url.find_first_of("\n\r") != std::string_view::npos) return true;
    auto marker = url.find("::");
    if (marker == std::string_view::npos) return false;
    for (char c : url.substr(0, marker)) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        bool transport_char = alnum || c == '+' || c == '-' || c == '.';
        if (!transport_char) return false;
    }
    return true;
}

bool is_ssh_url(std::string_view url) {
    constexpr std::string_view kScheme = "ssh://";
    if (url.size() > kScheme.size() && url.starts_with(kScheme)) {
        return url[kScheme.size()] != '-' && !has_white_space(url);
    }
    if (url.find("://") != std::string_view::npos) return false;
    if (url.starts_with('-') || has_white_space(url)) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // From here on the URL can only be the short "host:path" form. A slash before the colon, as in
    // "./a:b", means a local path.
    auto host = url.substr(0, colon);
    if (host.find_first_of("/\\") != std::string_view::npos) return false;
    auto rest = url.substr(colon + 1);
    // A one-character host could be a drive letter, so "c:/repo" and "c:\repo" are refused while
    // "h:repo" is accepted.
    if (host.size() > 1) return !rest.empty();
    if (rest.empty() || host == ".") return false;
    return rest.front() != '/' && rest.front() != '\\';
}

// Git passes GIT_SSH_COMMAND to a shell, so paths go in single quotes. A quote inside closes the
// string, adds a double-quoted quote and reopens it: it's becomes 'it'"'"'s'.
std::string shell_quote(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : utf8_path(path)) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// Limits ssh to the given key: no user configuration, no agent, no password. BatchMode makes ssh
// fail instead of waiting for an answer nobody can give. accept-new records an unknown host's key
// in known_hosts but refuses a host whose recorded key has changed.
std::string ssh_command(const std::filesystem::path& identity_file,
                        const std::filesystem::path& known_hosts) {
    return "ssh -F /dev/null -i " + shell_quote(identity_file) +
           " -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o ConnectTimeout=10"
           " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
           shell_quote(known_hosts) +
           " -o GlobalKnownHostsFile=/dev/null -o PasswordAuthentication=no"
           " -o KbdInteractiveAuthentication=no";
}

SyncResult<std::string> checked_destination(const std::filesystem::path& repo, bool ssh_only) {
    auto target = sync::resolve_target(repo);
    if (!target) return std::unexpected(target.error());
    const std::string& remote = target->remote;
    auto urls = run(repo, {"remote", "get-url", "--all", remote});
    if (!urls) return std::unexpected(SyncError(Kind::NoRemote));
    auto push_urls = run(repo, {"remote", "get-url", "--push", "--all", remote});
    if (!push_urls) return std::unexpected(SyncError(Kind::NoRemote));
    auto configured = run(repo, {"config", "--get-all", "remote." + remote + ".url"});
    if (!configured) return std::unexpected(SyncError(Kind::NoRemote));
    if (!is_one_line(*urls) || !is_one_line(*push_urls) || !is_one_line(*configured)) {
        return std::unexpected(SyncError(Kind::UnsafeTransport));
    }
    std::string url(common::ascii::trim(*urls));
    // get-url answers after rewriting rules, config gives the raw value. With "gh:" rewritten to a
    // full address, "gh:team/x" differs between the two and is refused, as is a separate push URL.
    if (url != common::ascii::trim(*push_urls) || url != common::ascii::trim(*configured)) {
        return std::unexpected(SyncError(Kind::UnsafeTransport));
    }
    // Any rewriting rule, wherever git finds it, could send the command
    // elsewhere than the URL checked here.
    if (run(repo, {"config", "--get-regexp", "^url\\..*\\.(insteadof|pushinsteadof)$"})) {
        // git config exits with status 1 when no name matches, which run reports as an error; a
        // value therefore means that a rule exists.
        return std::unexpected(SyncError(Kind::UnsafeTransport));
    }
    if (is_unsafe_url(url)) return std::unexpected(SyncError(Kind::UnsafeTransport));
    if (ssh_only && !is_ssh_url(url)) return std::unexpected(SyncError(Kind::UnsafeTransport));
    return url;
}

// Hashes the destination, current branch, all branch settings and key, so switching branch or
// changing an upstream gives another identity. Git's output goes in untrimmed; changing the field
// order or trimming would invalidate stored identities.
SyncResult<std::string> identity(const std::filesystem::path& repo, std::string_view destination,
                                 std::string_view key) {
    auto head = run(repo, {"symbolic-ref", "--short", "HEAD"});
    if (!head) return std::unexpected(SyncError(Kind::DetachedHead));
    auto branches = run(repo, {"config", "--get-regexp", "^branch\\."});
    std::string fields;
    append_field(fields, destination);
    append_field(fields, *head);
    append_field(fields, branches ? std::string_view(*branches) : std::string_view());
    append_field(fields, key);
    return common::sha256_hex(fields);
}

git::EnvList envs(const std::filesystem::path& settings_folder, std::string_view connection) {
    auto key = key_path(settings_folder, connection);
    struct stat meta {};
    if (::stat(key.c_str(), &meta) != 0) return {};
    return {{"GIT_SSH_COMMAND", ssh_command(key, known_hosts_path(settings_folder))}};
}

// GIT_SSH_COMMAND overrides core.sshCommand, so the default is added only when neither is found to
// be set; otherwise it would displace the user's own ssh setup.
git::EnvList ambient_envs(const std::filesystem::path& repo) {
    if (std::getenv("GIT_SSH_COMMAND") != nullptr) return {};
    auto configured = git::check(repo, {"config", "--get", "core.sshCommand"}, 1);
    if (configured && *configured) return {};
    return {{"GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=10"}};
}

SyncResult<git::EnvList> checked_envs_for_mode(const std::filesystem::path& settings_folder,
                                               bool managed_key, std::string_view connection,
                                               const std::filesystem::path& repo) {
    // Stays empty without a managed key, and then enters the identity as a zero-length field.
    std::string key;
    if (managed_key) {
        auto bytes = read_bytes(key_path(settings_folder, connection));
        if (!bytes || bytes->empty()) return std::unexpected(SyncError(Kind::MissingManagedKey));
        key = std::move(*bytes);
    }
    auto destination = checked_destination(repo, managed_key);
    if (!destination) return std::unexpected(destination.error());

    auto pinned = read_bytes(settings_folder / "git-connections" /
                             std::filesystem::path(std::string(connection) + ".identity"));
    if (pinned && common::unicode::is_valid_utf8(*pinned)) {
        auto computed = identity(repo, *destination, key);
        if (!computed) return std::unexpected(computed.error());
        // Compared byte for byte, so even a trailing line feed in the stored file counts as a
        // mismatch.
        if (*pinned != *computed) return std::unexpected(SyncError(Kind::UnsafeTransport));
    }

    if (!managed_key) return ambient_envs(repo);
    git::EnvList env = envs(settings_folder, connection);
    env.emplace_back("TW_MANAGED_DESTINATION", *destination);
    env.emplace_back("TW_MANAGED_KEY", utf8_path(key_path(settings_folder, connection)));
    // Hashes the bytes read at the start, the same ones that went into the identity, rather than
    // reading the file again.
    env.emplace_back("TW_MANAGED_KEY_HASH", common::sha256_hex(key));
    env.emplace_back("TW_MANAGED_KNOWN_HOSTS", utf8_path(known_hosts_path(settings_folder)));
    // These three shut out system, global and environment-supplied configuration, leaving the
    // repository's own.
    env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    env.emplace_back("GIT_CONFIG_COUNT", "0");
    // Besides limiting git to ssh, this value makes git::command drop inherited variables such as
    // GIT_SSH.
    env.emplace_back("GIT_ALLOW_PROTOCOL", "ssh");
    env.emplace_back("GIT_SSH_VARIANT", "ssh");
    env.emplace_back("SSH_AUTH_SOCK", "");
    return env;
}

}  // namespace tw::server::revisions::keys
