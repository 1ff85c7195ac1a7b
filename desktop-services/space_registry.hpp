// The registry of known spaces: its records, the file "config.json" in the
// folder "tarnwick" of the shared configuration directory, the lock that
// serialises its writers, and the operations through which the rest of the
// backend lists, looks up, creates, changes and deletes spaces.
//
// Records. Each has one JSON form wherever it travels (registry file,
// dashboard replies and arguments). Keys this system does not know survive a
// rewrite at the top level, in each entry and in each "auth" record (written
// after the known keys, in the order read); they are dropped inside "env",
// "sync" and "ephemeral". Readers fail on a missing required key
// ("missing field `{}`"), a wrong JSON type, and (through the strict reader)
// a key given twice ("duplicate field `{}`").
//
// File. Reading takes no lock and never fails: a registry that cannot be read
// is empty. Writers hold the registry lock from before their load until after
// their save: a process-wide mutex, then an exclusive flock(2) on
// "config.lock" beside the registry file (flock, not fcntl locks, which any
// close of the file anywhere in the process would release), tried every
// 25 ms for up to 30 s. A save replaces the file atomically (a 0600
// temporary sibling, flushed to disk, renamed over it), so a reader sees the
// old or the new registry, never a partial one. A registry file that exists
// but cannot be read or parsed is never overwritten: the first save sets it
// aside as "config.json.corrupt-{ms}" (with a warning) so the spaces it held
// can be recovered.
//
// All functions are safe to call from any thread; they block on file I/O and
// the writers on the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-services/sync/types.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/types.hpp"

namespace tw::desktop {

using Json = common::json::Json;

// The local access record of an entry ("auth").
struct SpaceAuthConfig {
    std::string method;             // "token" once a local token is stored, else empty
    std::string encryptedToken;     // written only when not empty
    std::string username;           // carried over unchanged; written only when not empty
    std::string encryptedPassword;  // carried over unchanged; written only when not empty
    Json extra = Json::object();    // preserved unknown keys, in the order read

    bool operator==(const SpaceAuthConfig&) const = default;
};

// The environment of a space ("env"). An empty JSON object is a complete
// environment with these defaults.
struct SpaceEnvConfig {
    std::string indexPage = "index";
    bool readOnly = false;
    std::string shellBackend = "local";
    std::string shellWhitelist;
    std::string spaceIgnore;
    std::optional<std::string>
        revisions;  // "managed", "unmanaged", "disabled"; null reads as absent

    bool operator==(const SpaceEnvConfig&) const = default;
};

// The description of a single-file space ("ephemeral").
struct EphemeralSpec {
    std::string entryFile;  // required

    bool operator==(const EphemeralSpec&) const = default;
};

// One registered space.
struct SpaceEntry {
    std::string id;          // required; UUID v4, or "builtin-help"
    std::string name;        // required
    std::string folderPath;  // compared byte for byte; written only when not empty
    std::string url;         // carried over unchanged; written only when not empty
    SpaceAuthConfig auth;
    sync::types::SyncConfig sync;
    SpaceEnvConfig env;
    std::int64_t lastOpened = 0;             // ms since the epoch at creation
    bool joinPending = false;                // written only when true
    std::optional<EphemeralSpec> ephemeral;  // present exactly for a single-file space
    bool builtin = false;         // true only for the built-in Help entry; written only when true
    Json extra = Json::object();  // preserved unknown keys, in the order read

    bool operator==(const SpaceEntry&) const = default;
};

// The root of the registry file.
struct SpaceRegistry {
    std::vector<SpaceEntry> spaces;  // required, file order
    Json extra = Json::object();     // preserved unknown top-level keys

    bool operator==(const SpaceRegistry&) const = default;
};

// The dashboard's request to register a folder space. Unknown keys ignored.
struct NewSpace {
    std::string name;        // required
    std::string folderPath;  // required
    std::optional<sync::types::SyncConfig> sync;
    std::optional<SpaceEnvConfig> env;
    std::optional<sync::types::StoredCredential> credential;
};

// The dashboard's request to change a registered space. Unknown keys ignored.
struct SpaceUpdate {
    std::optional<std::string> name;
    std::optional<sync::types::SyncConfig> sync;
    std::optional<SpaceEnvConfig> env;
    std::optional<sync::types::StoredCredential> credential;
    bool clearCredential = false;
};

// The answer of the folder check.
struct FolderStatus {
    bool exists = false;
    bool empty = true;
    bool alreadyRegistered = false;
    bool inGitRepo = false;
    bool gitAvailable = false;

    bool operator==(const FolderStatus&) const = default;
};

namespace space_registry {

inline constexpr std::string_view kBuiltinHelpId = "builtin-help";
inline constexpr std::string_view kLockTimeoutMessage =
    "Timed out waiting for config lock; try again";

std::string default_index_page();     // "index"
std::string default_shell_backend();  // "local"

// ---- JSON forms -------------------------------------------------------------

Json to_json(const SpaceEntry& entry);
Json to_json(const std::vector<SpaceEntry>& entries);
Json to_json(const SpaceRegistry& registry);
Json to_json(const FolderStatus& status);
// The file text: two-space indentation, no line feed after the final brace.
std::string to_file_text(const SpaceRegistry& registry);

std::expected<SpaceEntry, std::string> entry_from_json(const Json& value);
std::expected<SpaceEnvConfig, std::string> env_from_json(const Json& value);
std::expected<NewSpace, std::string> new_space_from_json(const Json& value);
std::expected<SpaceUpdate, std::string> space_update_from_json(const Json& value);
std::expected<SpaceRegistry, std::string> registry_from_json(const Json& value);
// The whole text must be one JSON object with only white space after it.
std::expected<SpaceRegistry, std::string> registry_from_text(std::string_view text);

// ---- File, lock and atomic write ---------------------------------------------

// How long a writer waits for the lock file held by another process.
struct LockWait {
    std::chrono::milliseconds retry{25};
    std::chrono::milliseconds limit{30000};
};
// Replaces the wait used by every later registry_lock() of the process
// (tests shorten it).
void set_lock_wait(LockWait wait);
LockWait lock_wait();

// Proof that the caller holds the registry lock. Dropping it releases the
// process mutex first and then closes the lock file (releasing the flock).
class RegistryGuard {
  public:
    RegistryGuard(RegistryGuard&& other) noexcept;
    RegistryGuard& operator=(RegistryGuard&&) = delete;
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
    ~RegistryGuard();

  private:
    friend std::expected<RegistryGuard, std::string> registry_lock();
    RegistryGuard(std::unique_lock<std::mutex> process_lock, int lock_fd);

    std::unique_lock<std::mutex> process_lock_;
    int lock_fd_ = -1;
};

// The shared configuration directory, then "tarnwick/config.json" ("." in
// place of the directory when there is none).
std::filesystem::path registry_path();

// The stored registry; the empty registry when the file is missing,
// unreadable or invalid (nothing is logged).
SpaceRegistry load_registry();

// Writes the registry through write_atomic with the temporary sibling
// "config.json.tmp.{pid}.{n}". A stored file that cannot be read or parsed is
// first set aside as "config.json.corrupt-{ms}"; when that fails nothing is
// written. Errors: "Saving space registry: {io error}" (also logged as
// "Failed to save space registry atomically: {}"), or the set-aside failure;
// the stored file is unchanged and no temporary file is left behind.
std::expected<void, std::string> save_registry(const SpaceRegistry& registry,
                                               const RegistryGuard& guard);

// Takes the process mutex (no time limit), creates the registry directory
// (mode 0700 for new folders) and "config.lock" (0600), then tries an
// exclusive flock every LockWait::retry until LockWait::limit. Errors:
// "creating config directory: {}", "opening config lock: {}",
// "locking config: {}", kLockTimeoutMessage; each is logged as
// "Cannot update space registry: {}" and leaves nothing held.
std::expected<RegistryGuard, std::string> registry_lock();

// Creates `temporary` exclusively (mode 0600, close-on-exec), writes the
// bytes, flushes them to the device, closes it and renames it over `target`.
// On a failure before the rename the temporary file is left for the caller
// to delete; a failed rename is returned unchanged.
std::expected<void, common::IoError> write_atomic(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes);

// Moves a file that exists but cannot be read or parsed (`is_valid` false on
// its text) to "{name}.corrupt-{ms}" beside it, logging a warning that names
// `what`. Success when the file is missing, empty, valid, or was set aside.
std::expected<void, std::string> set_aside_if_corrupt(const std::filesystem::path& path,
                                                      std::string_view what,
                                                      bool (*is_valid)(std::string_view text));

// ---- Operations ----------------------------------------------------------------

// The built-in Help entry, present once the resource paths are configured.
std::optional<SpaceEntry> builtin_help_entry();

// Stored entries in file order, then the Help entry when it exists.
std::vector<SpaceEntry> list_spaces();
// "builtin-help" gives the Help entry without reading the file; any other id
// the first stored entry with it.
std::optional<SpaceEntry> get_space(std::string_view id);
// The Help entry when its folderPath equals the path, else the first stored
// entry whose folderPath equals it (byte for byte).
std::optional<SpaceEntry> get_space_by_path(std::string_view path);
// Never fails; file-system errors become the answers' defaults.
FolderStatus check_folder(std::string_view path);

// The new entry (random id, appended after the stored ones), or the error of
// the lock or the save.
std::expected<SpaceEntry, std::string> create_space(const NewSpace& request);
std::expected<SpaceEntry, std::string> create_join_space(const NewSpace& request);
std::expected<SpaceEntry, std::string> create_ephemeral_space(std::string_view name,
                                                              std::string_view folder_path,
                                                              std::string_view entry_file);
// Replaces each of "name", "sync", "env" given (an "env" whole); saves even
// when none is given. The updated entry, or the lock's error text,
// "Space not found" for an id not stored, or the save's error text.
std::expected<SpaceEntry, std::string> update_space(std::string_view id,
                                                    const SpaceUpdate& request);
// Removes every stored entry with the id; clears the meta space setting when
// it named the id. False for "builtin-help", an unknown id or a failure.
bool delete_space(std::string_view id);
// Writes only when the page differs; failures are logged only.
void set_index_page(std::string_view id, std::string_view page);
// Sets auth.method and auth.encryptedToken (the rest of "auth" kept); always
// saves when the entry exists; failures are logged only.
void set_space_auth(std::string_view id, std::string_view method, std::string_view encrypted_token);
// "Space not found" for an unknown id; writes only when the flag changes.
std::expected<void, std::string> set_join_pending(std::string_view id, bool pending);

}  // namespace space_registry
}  // namespace tw::desktop
