/*
 * Builds a short-lived private bare git directory for one managed fetch or push, which shares the
 * real repository's object store but has its own config, HEAD and key copy.
 * ManagedTransport::prepare checks the control variables, fills the directory and collects the
 * environment that points git at it. After a fetch, finish must run while the object still exists,
 * because it copies FETCH_HEAD from the private directory back to the repository. The destructor
 * removes the directory with the key copy.
 */
#include "server/revisions/transport.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "server-common/ascii.hpp"
#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"
#include "server/revisions/keys.hpp"

namespace tw::server::revisions::git {

namespace {

// The repository's own config is not copied, so its remotes and other local settings do not apply
// to a command run in the private directory.
constexpr std::string_view kDefaultConfig = "[core]\nrepositoryformatversion = 0\nbare = true\n";
// git accepts the objectformat extension only with format version 1, and without it would expect
// the shorter SHA-1 ids.
constexpr std::string_view kSha256Config =
    "[core]\nrepositoryformatversion = 1\nbare = true\n[extensions]\nobjectformat = sha256\n";

std::string os_error(int error) { return std::generic_category().message(error); }

// The first entry with the name wins if the list holds duplicates.
std::optional<std::string> find_env(const EnvList& env, std::string_view name) {
    auto it = std::ranges::find_if(env, [&](const auto& e) { return e.first == name; });
    if (it == env.end()) return std::nullopt;
    return it->second;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string data;
    std::array<char, 16384> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int error = errno;
            ::close(fd);
            return std::unexpected(os_error(error));
        }
        if (n == 0) break;
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Creates or truncates the file with `mode` (before the umask) and writes
// all of `data`.
Result<void> write_file(const std::filesystem::path& path, std::string_view data,
                        mode_t mode = 0666) {
    // The mode counts only when the file is created; an existing file keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error(errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return std::unexpected(os_error(error));
        }
        // A write may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<void> make_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// git ends its answer with a newline, which must go before the text is used as a path or compared.
Result<std::string> git_trimmed(const std::filesystem::path& repo, std::vector<std::string> args) {
    auto out = run_with_timeout(repo, args, {}, kDefaultTimeout);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::string(common::ascii::trim(*out));
}

std::string utf8_path(const std::filesystem::path& path) {
    return common::unicode::to_valid_utf8_lossy(path.native());
}

// The system source steps in when OpenSSL fails. If both fail the process ends rather than go on
// with predictable names.
void random_bytes(unsigned char* out, std::size_t count) {
    if (RAND_bytes(out, static_cast<int>(count)) == 1) return;
    if (::getentropy(out, count) != 0) std::abort();
}

}  // namespace

std::string random_uuid() {
    std::array<unsigned char, 16> b;
    random_bytes(b.data(), b.size());
    // Sets the version 4 digit and, in the next line, the variant bits: 0xab becomes 0x4b, and
    // 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

// The source's dir_ must end up empty, or its destructor would delete the directory the new object
// now owns. This matters as soon as prepare returns its local object.
ManagedTransport::ManagedTransport(ManagedTransport&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      env_(std::move(other.env_)),
      fetch_head_(std::move(other.fetch_head_)) {}

ManagedTransport::~ManagedTransport() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The checks on destination and key come before anything is created. Once `transport` holds the
// directory, every early return removes it again through the destructor.
Result<ManagedTransport> ManagedTransport::prepare(const std::filesystem::path& repo,
                                                   const std::vector<std::string>& args,
                                                   const EnvList& env) {
    // The destination must appear in `args` as an exact, separate argument, so the command names
    // the same destination as the environment.
    auto destination = find_env(env, "TW_MANAGED_DESTINATION");
    if (!destination || std::ranges::find(args, *destination) == args.end()) {
        return std::unexpected(
            std::string("managed network operation must name its checked destination"));
    }
    auto key_file = find_env(env, "TW_MANAGED_KEY");
    if (!key_file) return std::unexpected(std::string("missing managed key"));
    auto key = read_file(*key_file);
    if (!key) return std::unexpected(std::string("managed key is missing"));
    // The key must be the one the credential check saw: a file swapped in
    // between would otherwise be used unchecked.
    auto key_hash = find_env(env, "TW_MANAGED_KEY_HASH");
    // The hash is taken over the bytes already in memory, and those same bytes are written to the
    // private copy below; the original file is not read a second time.
    if (!key_hash || *key_hash != common::sha256_hex(*key)) {
        return std::unexpected(std::string("managed key changed after its credential check"));
    }

    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    auto dir = temp / ("tarnwick-git-" + random_uuid());
    // mkdir fails if the name already exists, so a directory made by someone else is never taken
    // over. Mode 0700 keeps other users out from the start.
    if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    ManagedTransport transport(dir);

    for (const auto& entry : env) {
        // The control variables are input for prepare and are not passed on to git.
        bool control = entry.first.size() > 10 && entry.first.starts_with("TW_MANAGED_");
        if (!control) transport.env_.push_back(entry);
    }

    // git is asked for the location because in a linked worktree the objects are not below its own
    // git directory. canonical makes the path absolute, so it does not depend on the directory git
    // later runs in.
    auto objects_rel = git_trimmed(repo, {"rev-parse", "--git-path", "objects"});
    if (!objects_rel) return std::unexpected(std::move(objects_rel.error()));
    auto objects = std::filesystem::canonical(repo / *objects_rel, ec);
    if (ec) return std::unexpected(ec.message());

    auto format = git_trimmed(repo, {"rev-parse", "--show-object-format"});
    if (!format) return std::unexpected(std::move(format.error()));
    auto config = write_file(dir / "config", *format == "sha256" ? kSha256Config : kDefaultConfig);
    if (!config) return std::unexpected(std::move(config.error()));
    // git recognises a directory as a repository only if it has HEAD, refs and an object store;
    // the local "objects" stays empty because the environment redirects it.
    for (const char* sub : {"refs/heads", "objects"}) {
        auto made = make_dirs(dir / sub);
        if (!made) return std::unexpected(std::move(made.error()));
    }

    auto branch_ref = git_trimmed(repo, {"symbolic-ref", "HEAD"});
    if (!branch_ref) return std::unexpected(std::move(branch_ref.error()));
    // The ref name becomes a file path below the private directory, so ".." could lead out of it.
    // A detached HEAD has already failed at symbolic-ref.
    if (!branch_ref->starts_with("refs/heads/") || branch_ref->find("..") != std::string::npos) {
        return std::unexpected(std::string("invalid local branch"));
    }
    auto head = write_file(dir / "HEAD", "ref: " + *branch_ref + "\n");
    if (!head) return std::unexpected(std::move(head.error()));
    // A branch without commits keeps HEAD pointing to a missing ref.
    auto commit = run_with_timeout(repo, {"rev-parse", "--verify", "HEAD"}, {}, kDefaultTimeout);
    if (commit) {
        auto ref_path = dir / *branch_ref;
        // A branch such as "feature/a" needs the folder refs/heads/feature before its ref file can
        // be written.
        auto made = make_dirs(ref_path.parent_path());
        if (!made) return std::unexpected(std::move(made.error()));
        auto written = write_file(ref_path, *commit);
        if (!written) return std::unexpected(std::move(written.error()));
    }

    auto identity = dir / "identity";
    auto key_written = write_file(identity, *key, 0600);
    if (!key_written) return std::unexpected(std::move(key_written.error()));
    // The umask may have changed the mode at creation; chmod sets exactly 0600, since ssh refuses
    // a private key that others can read.
    if (::chmod(identity.c_str(), 0600) != 0) return std::unexpected(os_error(errno));

    auto known_hosts = find_env(env, "TW_MANAGED_KNOWN_HOSTS");
    if (!known_hosts) return std::unexpected(std::string("missing host key store"));
    // An SSH command from the caller must go first, so that the one with the private key copy and
    // the given host key store is the only entry.
    std::erase_if(transport.env_, [](const auto& e) { return e.first == "GIT_SSH_COMMAND"; });
    transport.env_.emplace_back("GIT_DIR", utf8_path(dir));
    // Fetched objects land directly in the repository's store and a push reads from it, so only
    // refs and FETCH_HEAD have to be carried between the two directories.
    transport.env_.emplace_back("GIT_OBJECT_DIRECTORY", utf8_path(objects));
    transport.env_.emplace_back("GIT_SSH_COMMAND", keys::ssh_command(identity, *known_hosts));

    // Only a fetch has a FETCH_HEAD to bring back. For other commands fetch_head_ stays unset and
    // finish does nothing.
    if (!args.empty() && args.front() == "fetch") {
        auto fetch_head = git_trimmed(repo, {"rev-parse", "--git-path", "FETCH_HEAD"});
        if (!fetch_head) return std::unexpected(std::move(fetch_head.error()));
        transport.fetch_head_ = repo / *fetch_head;
    }
    return transport;
}

Result<void> ManagedTransport::finish() const {
    if (!fetch_head_) return {};
    auto data = read_file(dir_ / "FETCH_HEAD");
    if (!data) return std::unexpected(std::move(data.error()));
    // The temporary file lies beside the target because rename cannot cross file systems; the
    // random part keeps two writers from sharing one name.
    auto temp = *fetch_head_;
    temp += ".";
    temp += random_uuid();
    temp += ".tmp";
    auto written = write_file(temp, *data);
    if (!written) return std::unexpected(std::move(written.error()));
    // A reader sees the old FETCH_HEAD or the new one, never a partial file.
    if (::rename(temp.c_str(), fetch_head_->c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace tw::server::revisions::git
