/*
 * Keeps the list of spaces in one JSON file and answers lookups and changes on it. Lookups load
 * and parse the file afresh and take no lock. A change takes the registry lock, loads, edits the
 * loaded copy and saves while the guard is still held, so two writers cannot lose each other's
 * edits. Saving first moves an unreadable file aside, then replaces the target by rename, so a
 * reader sees the old text or the new one but no half-written mix. The built-in help entry is made
 * at run time and is not stored.
 */
#include "desktop-services/space_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "desktop-services/app_settings.hpp"
#include "desktop-services/file_io.hpp"
#include "desktop-services/git_probes.hpp"
#include "desktop-services/json_record.hpp"
#include "desktop-services/random_id.hpp"
#include "desktop-services/resources.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::space_registry {

namespace json = common::json;
using json_record::bool_or;
using json_record::i64_or;
using json_record::string_or;

namespace {

// Copies every member whose key is not one of `known` into an ordered map.
Json unknown_members(const Json& object, std::initializer_list<std::string_view> known) {
    // Collected so that a save does not drop members this code does not know. The list must name
    // each member that the matching to_json writes: with "name" missing from an entry's list, a
    // renamed space would be saved under its old name again, because append_members runs last and
    // overwrites.
    Json extra = Json::object();
    for (const auto& [key, value] : object.items()) {
        if (std::ranges::find(known, std::string_view(key)) == known.end()) extra[key] = value;
    }
    return extra;
}

void append_members(Json& object, const Json& extra) {
    for (const auto& [key, value] : extra.items()) object[key] = value;
}

std::expected<SpaceAuthConfig, std::string> auth_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SpaceAuthConfig"));
    SpaceAuthConfig auth;
    auth.method = TW_TRY_FIELD(string_or(value, "method"));
    auth.encryptedToken = TW_TRY_FIELD(string_or(value, "encryptedToken"));
    auth.username = TW_TRY_FIELD(string_or(value, "username"));
    auth.encryptedPassword = TW_TRY_FIELD(string_or(value, "encryptedPassword"));
    auth.extra =
        unknown_members(value, {"method", "encryptedToken", "username", "encryptedPassword"});
    return auth;
}

Json to_json(const SpaceAuthConfig& auth) {
    Json j = Json::object();
    j["method"] = auth.method;
    if (!auth.encryptedToken.empty()) j["encryptedToken"] = auth.encryptedToken;
    if (!auth.username.empty()) j["username"] = auth.username;
    if (!auth.encryptedPassword.empty()) j["encryptedPassword"] = auth.encryptedPassword;
    append_members(j, auth.extra);
    return j;
}

// Unknown members are not collected for this record, so they do not survive a load and save.
// revisions is left out while unset, which keeps "no choice made" distinct from a stored value.
Json to_json(const SpaceEnvConfig& env) {
    Json j = Json::object();
    j["indexPage"] = env.indexPage;
    j["readOnly"] = env.readOnly;
    j["shellBackend"] = env.shellBackend;
    j["shellWhitelist"] = env.shellWhitelist;
    j["spaceIgnore"] = env.spaceIgnore;
    if (env.revisions) j["revisions"] = *env.revisions;
    return j;
}

std::expected<EphemeralSpec, std::string> ephemeral_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct EphemeralSpec"));
    return EphemeralSpec{.entryFile = TW_TRY_FIELD(json::get_string(value, "entryFile"))};
}

// A member that is a record with a default: absent gives the default.
template <class T, class Read>
std::expected<T, std::string> record_or_default(const Json& object, std::string_view key,
                                                Read read) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return T{};
    return read(*it);
}

// An optional member: absent and null give none.
template <class T, class Read>
std::expected<std::optional<T>, std::string> optional_record(const Json& object,
                                                             std::string_view key, Read read) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = read(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

// Keeps the temporary names of one process apart; the process id in the name does so between
// processes. The first two saves of process 812 use "config.json.tmp.812.0" and
// "config.json.tmp.812.1".
std::atomic<std::uint64_t> g_save_counter{0};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex g_wait_mutex;
LockWait g_wait;

bool is_valid_registry_text(std::string_view text) { return registry_from_text(text).has_value(); }

// The fresh entry of a create operation.
SpaceEntry new_entry(std::string name, std::string folder_path) {
    SpaceEntry entry;
    entry.id = random_id::uuid_v4();
    entry.name = std::move(name);
    entry.folderPath = std::move(folder_path);
    entry.lastOpened = file_io::now_ms();
    return entry;
}

// Gives the first match or null. The pointer leads into registry.spaces, so it is valid only while
// that registry lives and no entry is added or removed.
SpaceEntry* find_stored(SpaceRegistry& registry, std::string_view id) {
    auto it = std::ranges::find(registry.spaces, id, &SpaceEntry::id);
    return it == registry.spaces.end() ? nullptr : &*it;
}

// Lock, load, append, save.
std::expected<SpaceEntry, std::string> append_entry(SpaceEntry entry) {
    // The lock has to come before the load: loading first would let another process save in
    // between, and its change would be overwritten by the older list.
    auto guard = registry_lock();
    if (!guard) return std::unexpected(guard.error());
    SpaceRegistry registry = load_registry();
    registry.spaces.push_back(entry);
    auto saved = save_registry(registry, *guard);
    if (!saved) return std::unexpected(saved.error());
    return entry;
}

}  // namespace

std::string default_index_page() { return "index"; }
std::string default_shell_backend() { return "local"; }

// ---- JSON forms -------------------------------------------------------------

Json to_json(const SpaceEntry& entry) {
    // joinPending and builtin are written only when true, since entry_from_json takes false for an
    // absent one.
    Json j = Json::object();
    j["id"] = entry.id;
    j["name"] = entry.name;
    if (!entry.folderPath.empty()) j["folderPath"] = entry.folderPath;
    if (!entry.url.empty()) j["url"] = entry.url;
    j["auth"] = to_json(entry.auth);
    j["sync"] = sync::types::to_json(entry.sync);
    j["env"] = to_json(entry.env);
    j["lastOpened"] = entry.lastOpened;
    if (entry.joinPending) j["joinPending"] = true;
    if (entry.ephemeral) j["ephemeral"] = Json::object({{"entryFile", entry.ephemeral->entryFile}});
    if (entry.builtin) j["builtin"] = true;
    append_members(j, entry.extra);
    return j;
}

Json to_json(const std::vector<SpaceEntry>& entries) {
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(to_json(entry));
    return list;
}

Json to_json(const SpaceRegistry& registry) {
    Json j = Json::object();
    j["spaces"] = to_json(registry.spaces);
    append_members(j, registry.extra);
    return j;
}

Json to_json(const FolderStatus& status) {
    Json j = Json::object();
    j["exists"] = status.exists;
    j["empty"] = status.empty;
    j["alreadyRegistered"] = status.alreadyRegistered;
    j["inGitRepo"] = status.inGitRepo;
    j["gitAvailable"] = status.gitAvailable;
    return j;
}

std::string to_file_text(const SpaceRegistry& registry) {
    return json::to_pretty(to_json(registry));
}

std::expected<SpaceEnvConfig, std::string> env_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SpaceEnvConfig"));
    SpaceEnvConfig env;
    // Each default applies to its own missing member, so "env": {} gives the index page "index",
    // readOnly false and the shell backend "local".
    env.indexPage = TW_TRY_FIELD(string_or(value, "indexPage", default_index_page()));
    env.readOnly = TW_TRY_FIELD(bool_or(value, "readOnly", false));
    env.shellBackend = TW_TRY_FIELD(string_or(value, "shellBackend", default_shell_backend()));
    env.shellWhitelist = TW_TRY_FIELD(string_or(value, "shellWhitelist"));
    env.spaceIgnore = TW_TRY_FIELD(string_or(value, "spaceIgnore"));
    env.revisions = TW_TRY_FIELD(json::optional_string(value, "revisions"));
    return env;
}

std::expected<SpaceEntry, std::string> entry_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SpaceEntry"));
    SpaceEntry entry;
    entry.id = TW_TRY_FIELD(json::get_string(value, "id"));
    entry.name = TW_TRY_FIELD(json::get_string(value, "name"));
    entry.folderPath = TW_TRY_FIELD(string_or(value, "folderPath"));
    entry.url = TW_TRY_FIELD(string_or(value, "url"));
    entry.auth = TW_TRY_FIELD(record_or_default<SpaceAuthConfig>(value, "auth", auth_from_json));
    entry.sync = TW_TRY_FIELD(record_or_default<sync::types::SyncConfig>(
        value, "sync", sync::types::sync_config_from_json));
    entry.env = TW_TRY_FIELD(record_or_default<SpaceEnvConfig>(value, "env", env_from_json));
    entry.lastOpened = TW_TRY_FIELD(i64_or(value, "lastOpened", 0));
    entry.joinPending = TW_TRY_FIELD(bool_or(value, "joinPending", false));
    entry.ephemeral =
        TW_TRY_FIELD(optional_record<EphemeralSpec>(value, "ephemeral", ephemeral_from_json));
    entry.builtin = TW_TRY_FIELD(bool_or(value, "builtin", false));
    entry.extra = unknown_members(value, {"id", "name", "folderPath", "url", "auth", "sync", "env",
                                          "lastOpened", "joinPending", "ephemeral", "builtin"});
    return entry;
}

std::expected<NewSpace, std::string> new_space_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct NewSpace"));
    NewSpace request;
    request.name = TW_TRY_FIELD(json::get_string(value, "name"));
    request.folderPath = TW_TRY_FIELD(json::get_path(value, "folderPath"));
    request.sync = TW_TRY_FIELD(optional_record<sync::types::SyncConfig>(
        value, "sync", sync::types::sync_config_from_json));
    request.env = TW_TRY_FIELD(optional_record<SpaceEnvConfig>(value, "env", env_from_json));
    request.credential = TW_TRY_FIELD(optional_record<sync::types::StoredCredential>(
        value, "credential", sync::types::stored_credential_from_json));
    return request;
}

std::expected<SpaceUpdate, std::string> space_update_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SpaceUpdate"));
    SpaceUpdate request;
    request.name = TW_TRY_FIELD(json::optional_string(value, "name"));
    request.sync = TW_TRY_FIELD(optional_record<sync::types::SyncConfig>(
        value, "sync", sync::types::sync_config_from_json));
    // A given env is a whole record, not a patch: {"env": {"readOnly": true}} also sets the index
    // page back to "index" and the shell backend to "local", because update_space replaces the
    // stored env with it.
    request.env = TW_TRY_FIELD(optional_record<SpaceEnvConfig>(value, "env", env_from_json));
    request.credential = TW_TRY_FIELD(optional_record<sync::types::StoredCredential>(
        value, "credential", sync::types::stored_credential_from_json));
    request.clearCredential = TW_TRY_FIELD(bool_or(value, "clearCredential", false));
    return request;
}

std::expected<SpaceRegistry, std::string> registry_from_json(const Json& value) {
    TW_TRY_CHECK(json_record::expect_struct(value, "struct SpaceRegistry"));
    auto spaces = value.find("spaces");
    // A file holding just {} is therefore not a valid registry, and the next save sets it aside
    // instead of overwriting it.
    if (spaces == value.end()) return std::unexpected(std::string("missing field `spaces`"));
    if (!spaces->is_array()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", json_record::describe(*spaces)));
    }
    SpaceRegistry registry;
    // One entry that cannot be read fails the whole list; load_registry then gives an empty
    // registry rather than the entries that were readable.
    for (const auto& item : *spaces) registry.spaces.push_back(TW_TRY_FIELD(entry_from_json(item)));
    registry.extra = unknown_members(value, {"spaces"});
    return registry;
}

std::expected<SpaceRegistry, std::string> registry_from_text(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return registry_from_json(*value);
}

// ---- File, lock and atomic write ---------------------------------------------

void set_lock_wait(LockWait wait) {
    std::lock_guard lock(g_wait_mutex);
    g_wait = wait;
}

LockWait lock_wait() {
    std::lock_guard lock(g_wait_mutex);
    return g_wait;
}

RegistryGuard::RegistryGuard(std::unique_lock<std::mutex> process_lock, int lock_fd)
    : process_lock_(std::move(process_lock)), lock_fd_(lock_fd) {}

// The source is left with descriptor -1 and a lock it does not own, so its destructor neither
// unlocks nor closes what the new guard now holds.
RegistryGuard::RegistryGuard(RegistryGuard&& other) noexcept
    : process_lock_(std::move(other.process_lock_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

RegistryGuard::~RegistryGuard() {
    // Mutex first, then the file: closing the descriptor drops the flock.
    if (process_lock_.owns_lock()) process_lock_.unlock();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path registry_path() {
    auto base = resources::shared_config_dir().value_or(std::filesystem::path("."));
    return base / "tarnwick" / "config.json";
}

// Does not report errors: a missing, unreadable or invalid file gives an empty registry. A caller
// that saves such a result relies on save_registry to move the old file aside first, so that its
// contents are not lost.
SpaceRegistry load_registry() {
    auto text = file_io::read_whole(registry_path());
    if (!text) return {};
    auto registry = registry_from_text(*text);
    if (!registry) return {};
    return std::move(*registry);
}

// Success means the caller may write to `path`: the file was missing, empty or valid, or has been
// renamed. After an error the file is still in place and must not be overwritten.
std::expected<void, std::string> set_aside_if_corrupt(const std::filesystem::path& path,
                                                      std::string_view what,
                                                      bool (*is_valid)(std::string_view text)) {
    auto text = file_io::read_whole(path);
    std::string reason;
    if (!text) {
        if (text.error().kind == common::IoErrorKind::NotFound) return {};
        reason = text.error().text;
    } else if (text->empty() || is_valid(*text)) {
        return {};
    } else {
        reason = "not a valid file";
    }
    auto aside = path;
    aside += fmt::format(".corrupt-{}", file_io::now_ms());
    // rename would silently replace an earlier set-aside file, so a free name is searched for;
    // symlink_status also counts a dangling link as taken. For config.json at 5000 ms the names
    // tried are "config.json.corrupt-5000", then "config.json.corrupt-5000-1" if the clock still
    // reads the same.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
        aside = path;
        aside += fmt::format(".corrupt-{}-{}", file_io::now_ms(), n);
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        auto error = fmt::format("Cannot set aside unreadable {} {}: {}", what, path.string(),
                                 common::os_error_text(errno));
        spdlog::warn("{}", error);
        return std::unexpected(std::move(error));
    }
    spdlog::warn(
        "The {} {} could not be read ({}); it was set aside as {} so its contents can be recovered",
        what, path.string(), reason, aside.string());
    return {};
}

// Builds the full content under a second name and renames it over the target. Both paths must be
// on one filesystem, since rename cannot cross filesystems, and `temporary` must not exist yet. On
// failure the temporary file may remain, and removing it is left to the caller.
std::expected<void, common::IoError> write_atomic(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes) {
    // The rename gives the target this file's mode, so the saved file is open to its owner only,
    // whatever mode the old one had.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
    // Takes the error code by value because close may change errno before it is read.
    auto fail = [fd](int code) {
        ::close(fd);
        return std::unexpected(common::IoError::from_errno(code));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno);
    // Does not go through `fail`, which would close the descriptor a second time and might hit one
    // that another thread has just opened.
    if (::close(fd) != 0) return std::unexpected(common::IoError::from_errno(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return std::unexpected(common::IoError::from_errno(errno));
    }
    return {};
}

// The guard is not read; requiring one makes callers hold the registry lock, which keeps other
// writers out between the set-aside check and the rename.
std::expected<void, std::string> save_registry(const SpaceRegistry& registry,
                                               const RegistryGuard&) {
    const std::string text = to_file_text(registry);
    const auto path = registry_path();
    // If the unreadable file cannot be moved away, the save stops here, as the rename further down
    // would destroy it.
    if (auto aside = set_aside_if_corrupt(path, "space registry", is_valid_registry_text); !aside) {
        return std::unexpected(aside.error());
    }
    const auto n = g_save_counter.fetch_add(1);
    const auto temporary = path.parent_path() / fmt::format("config.json.tmp.{}.{}", ::getpid(), n);
    auto written = write_atomic(temporary, path, text);
    if (!written) {
        spdlog::warn("Failed to save space registry atomically: {}", written.error().text);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(fmt::format("Saving space registry: {}", written.error().text));
    }
    return {};
}

// Takes two locks in turn: the mutex for the threads of this process, then flock on a lock file
// for other processes. The returned guard holds both until it is destroyed. A thread that holds a
// guard must not call this again, since std::mutex is not recursive.
std::expected<RegistryGuard, std::string> registry_lock() {
    const auto directory = registry_path().parent_path();
    std::unique_lock process_lock(registry_mutex());
    const LockWait wait = lock_wait();

    // Despite its name, this holds the locked descriptor on success and the message on failure.
    auto error = [&]() -> std::expected<int, std::string> {
        if (auto created = file_io::create_dirs(directory, 0700); !created) {
            return std::unexpected(
                fmt::format("creating config directory: {}", created.error().text));
        }
        // A file of its own is locked because save_registry replaces config.json by rename: a lock
        // on that file would stay with the replaced one and not stop a process that opens the new
        // one.
        const auto lock_path = directory / "config.lock";
        // Without O_CLOEXEC a program started meanwhile would inherit the descriptor and could
        // keep the lock alive after the guard has closed its own.
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(
                fmt::format("opening config lock: {}", common::os_error_text(errno)));
        const auto deadline = std::chrono::steady_clock::now() + wait.limit;
        for (;;) {
            // Polls because a blocking flock has no time limit. The deadline is checked after an
            // attempt, so a limit of 0 still tries once; with a limit of 100 ms and a retry of 30
            // ms, attempts fall at about 0, 30, 60, 90 and 120 ms before it gives up.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
            const int code = errno;
            if (code == EINTR) continue;
            if (code != EWOULDBLOCK) {
                ::close(fd);
                return std::unexpected(
                    fmt::format("locking config: {}", common::os_error_text(code)));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                return std::unexpected(std::string(kLockTimeoutMessage));
            }
            std::this_thread::sleep_for(wait.retry);
        }
    }();
    if (!error) {
        process_lock.unlock();
        spdlog::warn("Cannot update space registry: {}", error.error());
        return std::unexpected(error.error());
    }
    return RegistryGuard(std::move(process_lock), *error);
}

// ---- Operations ----------------------------------------------------------------

std::optional<SpaceEntry> builtin_help_entry() {
    const auto* resolved = resources::resolved();
    if (resolved == nullptr) return std::nullopt;
    SpaceEntry entry;
    entry.id = std::string(kBuiltinHelpId);
    entry.name = "Tarnwick Help";
    entry.folderPath = common::unicode::to_valid_utf8_lossy(resolved->docs.string());
    entry.env.indexPage = "Manual";
    entry.env.readOnly = true;
    entry.env.revisions = "disabled";
    entry.builtin = true;
    return entry;
}

std::vector<SpaceEntry> list_spaces() {
    auto spaces = load_registry().spaces;
    if (auto help = builtin_help_entry()) spaces.push_back(std::move(*help));
    return spaces;
}

std::optional<SpaceEntry> get_space(std::string_view id) {
    // The help entry is not in the file, so its id is answered before the lookup; a stored entry
    // with this id would not be returned.
    if (id == kBuiltinHelpId) return builtin_help_entry();
    auto registry = load_registry();
    if (auto* entry = find_stored(registry, id)) return std::move(*entry);
    return std::nullopt;
}

// Paths are compared as plain text, so "/notes" does not match "/notes/". The help entry is tried
// first, then the first stored entry with that path.
std::optional<SpaceEntry> get_space_by_path(std::string_view path) {
    if (auto help = builtin_help_entry(); help && help->folderPath == path) return help;
    auto registry = load_registry();
    auto it = std::ranges::find(registry.spaces, path, &SpaceEntry::folderPath);
    if (it == registry.spaces.end()) return std::nullopt;
    return std::move(*it);
}

FolderStatus check_folder(std::string_view path) {
    const std::filesystem::path folder{std::string(path)};
    FolderStatus status;
    std::error_code ec;
    status.exists = std::filesystem::exists(std::filesystem::status(folder, ec));
    if (std::filesystem::is_directory(folder, ec)) {
        std::filesystem::directory_iterator it(folder, ec);
        // Set to false only if a first entry can be read: a missing path, a regular file or a
        // directory that cannot be opened keeps the initial value.
        if (!ec && it != std::filesystem::directory_iterator()) status.empty = false;
    }
    const auto registry = load_registry();
    status.alreadyRegistered = std::ranges::any_of(
        registry.spaces, [&](const SpaceEntry& entry) { return entry.folderPath == path; });
    const auto probes = git_probes::current();
    status.inGitRepo = !path.empty() && probes.discover_repo_root(folder).has_value();
    status.gitAvailable = probes.available();
    return status;
}

namespace {

std::expected<SpaceEntry, std::string> create_space_with_pending(const NewSpace& request,
                                                                 bool join_pending) {
    SpaceEntry entry = new_entry(request.name, request.folderPath);
    if (request.sync) entry.sync = *request.sync;
    if (request.env) {
        entry.env = *request.env;
    } else {
        // Applies only when no env was sent at all: such a space starts with the shell off and
        // revisions managed. An empty env {} instead comes through env_from_json with the shell
        // backend "local".
        entry.env.shellBackend = "off";
        entry.env.revisions = "managed";
    }
    entry.joinPending = join_pending;
    return append_entry(std::move(entry));
}

}  // namespace

std::expected<SpaceEntry, std::string> create_space(const NewSpace& request) {
    return create_space_with_pending(request, false);
}

std::expected<SpaceEntry, std::string> create_join_space(const NewSpace& request) {
    return create_space_with_pending(request, true);
}

std::expected<SpaceEntry, std::string> create_ephemeral_space(std::string_view name,
                                                              std::string_view folder_path,
                                                              std::string_view entry_file) {
    SpaceEntry entry = new_entry(std::string(name), std::string(folder_path));
    entry.env.revisions = "disabled";
    entry.ephemeral = EphemeralSpec{.entryFile = std::string(entry_file)};
    return append_entry(std::move(entry));
}

std::expected<SpaceEntry, std::string> update_space(std::string_view id,
                                                    const SpaceUpdate& request) {
    auto guard = registry_lock();
    if (!guard) return std::unexpected(guard.error());
    SpaceRegistry registry = load_registry();
    SpaceEntry* entry = find_stored(registry, id);
    if (entry == nullptr) return std::unexpected(std::string("Space not found"));
    if (request.name) entry->name = *request.name;
    // Replaces the registry's copy only; the space's own sync configuration file is written by
    // space_reconfigure::apply.
    if (request.sync) entry->sync = *request.sync;
    if (request.env) entry->env = *request.env;
    SpaceEntry updated = *entry;
    if (auto saved = save_registry(registry, *guard); !saved) return std::unexpected(saved.error());
    return updated;
}

// True means the entry is gone from the saved file. False covers the help id, a failed lock, an
// unknown id and a failed save alike.
bool delete_space(std::string_view id) {
    if (id == kBuiltinHelpId) {
        spdlog::warn("Attempted to delete built-in Help space — ignoring");
        return false;
    }
    auto guard = registry_lock();
    if (!guard) return false;
    SpaceRegistry registry = load_registry();
    const auto removed =
        std::erase_if(registry.spaces, [&](const SpaceEntry& entry) { return entry.id == id; });
    if (removed == 0) return false;
    if (!save_registry(registry, *guard)) return false;
    // Reached only after the save succeeded, so a failed delete leaves the meta space setting as
    // it was. The guard is still held, so nothing called here may take the registry lock.
    if (app_settings::get_meta_space_id() == id) {
        spdlog::info("[meta-space] cleared meta_space_id because space {} was deleted", id);
        if (auto cleared = app_settings::set_meta_space_id(std::nullopt); !cleared)
            spdlog::warn("Could not clear the meta space setting: {}", cleared.error());
    }
    return true;
}

void set_index_page(std::string_view id, std::string_view page) {
    auto guard = registry_lock();
    if (!guard) return;
    SpaceRegistry registry = load_registry();
    SpaceEntry* entry = find_stored(registry, id);
    if (entry == nullptr || entry->env.indexPage == page) return;
    entry->env.indexPage = std::string(page);
    (void)save_registry(registry, *guard);
}

void set_space_auth(std::string_view id, std::string_view method,
                    std::string_view encrypted_token) {
    auto guard = registry_lock();
    if (!guard) return;
    SpaceRegistry registry = load_registry();
    SpaceEntry* entry = find_stored(registry, id);
    if (entry == nullptr) return;
    entry->auth.method = std::string(method);
    entry->auth.encryptedToken = std::string(encrypted_token);
    (void)save_registry(registry, *guard);
}

std::expected<void, std::string> set_join_pending(std::string_view id, bool pending) {
    auto guard = registry_lock();
    if (!guard) return std::unexpected(guard.error());
    SpaceRegistry registry = load_registry();
    SpaceEntry* entry = find_stored(registry, id);
    if (entry == nullptr) return std::unexpected(std::string("Space not found"));
    // Already having the wanted value counts as success without rewriting the file; unlike
    // set_index_page, this function reports a failed lock or save and an unknown id.
    if (entry->joinPending == pending) return {};
    entry->joinPending = pending;
    return save_registry(registry, *guard);
}

}  // namespace tw::desktop::space_registry
