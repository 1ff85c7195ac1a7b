/*
 * Turns a space's folder path into hashed file names and keychain accounts, and reads or writes
 * its settings, credential and baseline through them. Loads answer a default or nothing where a
 * text is missing or invalid, while saves and stores report their failure to the caller. A
 * credential passes through one choice, file or platform store: the file route wraps it in
 * encryption, the store route may move an older item to its present account while loading. Records
 * are layered on that raw text. Reconciling compares the remote's normalised address with the one
 * in the baseline, then stamps, keeps or replaces it. Nothing is cached in memory between calls.
 */
#include "desktop-services/sync/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "desktop-services/file_io.hpp"
#include "desktop-services/resources.hpp"
#include "desktop-services/sync/durable_file.hpp"
#include "server-common/ascii.hpp"
#include "server-common/crypto.hpp"
#include "server-common/revision.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::sync {

namespace {

// Replaces `path` durably, creating the parent folders (with `dir_mode`)
// first.
std::expected<void, common::IoError> replace_file(const std::filesystem::path& path,
                                                  std::string_view text, mode_t dir_mode) {
    // The folder must exist first, because the replacement is written as a sibling of the target.
    // `dir_mode` differs by caller, 0700 for credentials and 0755 for baselines, but the file
    // itself gets 0600 for both.
    if (auto made = file_io::create_dirs(path.parent_path(), dir_mode); !made) return made;
    return durable_file::replace(path, text, 0600);
}

// Load, store and delete must all use this same service name; changing it would leave existing
// items unreachable.
constexpr std::string_view kKeychainService = "tarnwick-sync";

// Credentials live in files when the application data directory is
// configured (the desktop backend always runs so), else in the platform's
// credential store.
bool uses_credential_files() {
    // Read anew at each call, so storing and loading agree on the place only while the variable
    // stays the same. A variable set to an empty text counts as not set.
    const char* data = std::getenv("TW_APP_DATA");
    return data != nullptr && *data != '\0';
}

// The one place that forms the present account name, so that storing, loading and deleting address
// the same item.
std::string stable_account(std::string_view folder_path) {
    return "space-" + config::hash_space_path(folder_path);
}

// The key that encrypts credential files: the key file beside the registry's
// folder. Nothing when it can be neither read nor created.
std::optional<common::crypto::Key> credential_key() {
    // The key may be created by this call, even when it comes from a load. Both kinds of failure
    // give nothing, and the callers differ in what follows: a load gives up the credential, a
    // store falls back to plain text.
    const auto dir = resources::shared_config_dir();
    if (!dir) {
        spdlog::warn("[sync] No configuration directory for the credential key");
        return std::nullopt;
    }
    auto key = common::crypto::load_or_create_key(*dir / "tarnwick");
    if (!key) {
        spdlog::warn("[sync] Credential key unusable: {}", key.error().message());
        return std::nullopt;
    }
    return *key;
}

// True for a text shaped like an encrypted line: a Base64 nonce of 12 bytes
// and ":" first. Such a text is never taken as a plain token, also when it
// was cut short or altered.
bool looks_encrypted(std::string_view text) {
    // Only the part before the first ":" is examined. A text without a colon, such as a simple
    // token, is plain at once; otherwise the prefix must decode to exactly 12 bytes, which take 16
    // Base64 characters.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto nonce = common::crypto::base64_decode(text.substr(0, colon));
    return nonce && nonce->size() == common::crypto::nonce_length;
}

// The stored text of a credential file: an encrypted line is decrypted (a
// line that fails to decrypt is no credential); anything else is the plain
// text of a file written before credentials were encrypted, or without a
// usable key.
std::optional<std::string> decode_credential_file(std::string text,
                                                  const std::filesystem::path& path) {
    // Only this view is trimmed of line ends, for the shape test and the decryption. A plain text
    // is returned as stored, its line ends included.
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!looks_encrypted(line)) return text;
    // The key is fetched only after the text has proved to be an encrypted line, so reading a
    // plain file neither needs nor creates one.
    auto key = credential_key();
    if (!key) {
        spdlog::warn("[sync] Cannot decrypt the stored credential {} without its key",
                     path.string());
        return std::nullopt;
    }
    auto plain = common::crypto::decrypt_with_key(*key, line);
    if (!plain) {
        spdlog::warn("[sync] Ignoring the stored credential {}: {}", path.string(),
                     plain.error().message());
        return std::nullopt;
    }
    return std::move(*plain);
}

// SipHash-1-3 with both keys 0, as the earlier Keychain account names used.
std::uint64_t siphash13_zero_key(std::string_view bytes) {
    // The four initial words of SipHash. The algorithm mixes the keys into them by exclusive or,
    // so keys of 0 leave them unchanged.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    // Changes v0 to v3 in place through the reference capture. Each statement uses results of the
    // ones before it, so their order is part of the hash.
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    // Length rounded down to full 8-byte words: 19 bytes give 16, leaving 3 for the final word.
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t m = 0;
        // Assembles the word with the first byte lowest, whatever the byte order of the machine.
        // The cast to unsigned char keeps bytes from 0x80 upwards from being sign-extended.
        for (int i = 0; i < 8; ++i)
            m |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        v3 ^= m;
        // One round per message word is the "1" of SipHash-1-3; the three after the 0xff step are
        // the "3".
        round();
        v0 ^= m;
    }
    // The top byte holds the length modulo 256, so 300 bytes give 44. At most 7 remaining bytes
    // fill the lower positions, shifted by 0 to 48 bits, and so never reach it. This word is mixed
    // in even when no bytes remain.
    std::uint64_t last = std::uint64_t{bytes.size() & 0xff} << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

using common::ascii::to_lower;

}  // namespace

namespace config {

// Hashes the text exactly as given, without normalising it: "/a/b" and "/a/b/" name different
// files and accounts. Callers must pass the same spelling of a folder each time.
std::string hash_space_path(std::string_view folder_path) {
    return common::sha256_hex(folder_path);
}

std::filesystem::path sync_config_path(std::string_view folder_path) {
    const auto dir = resources::app_data_dir() / "sync";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir / (hash_space_path(folder_path) + ".json");
}

// A read failure and an invalid text both end in the default without a log line, so a caller can't
// tell them from a space that was never configured.
types::SyncConfig load_sync_config(std::string_view folder_path) {
    auto text = file_io::read_whole(sync_config_path(folder_path));
    if (!text) return {};
    auto config = types::sync_config_from_text(*text);
    if (!config) return {};
    return *config;
}

std::expected<void, std::string> save_sync_config(std::string_view folder_path,
                                                  const types::SyncConfig& config) {
    const auto path = sync_config_path(folder_path);
    // Goes straight to the durable replacement, since sync_config_path has just tried to create
    // the folder. If that failed, the error surfaces here.
    if (auto written = durable_file::replace(path, types::to_pretty_text(config), 0644); !written)
        return std::unexpected(fmt::format("writing {}: {}", path.string(), written.error().text));
    return {};
}

void delete_sync_config(std::string_view folder_path) {
    std::error_code ignored;
    std::filesystem::remove(sync_config_path(folder_path), ignored);
}

std::filesystem::path credential_path(std::string_view folder_path) {
    const auto dir = resources::app_data_dir() / "credentials";
    (void)file_io::create_dirs(dir, 0700);
    return dir / (hash_space_path(folder_path) + ".json");
}

std::string legacy_keyring_key(std::string_view folder_path) {
    std::string bytes(folder_path);
    // The extra byte is hashed along with the path. Without it the result would be another number,
    // and the legacy item would not be found.
    bytes.push_back('\xff');
    // Unpadded on purpose of matching: a hash of 0x0a1 must become "a1", as zero padding would
    // name a different account.
    return fmt::format("{:x}", siphash13_zero_key(bytes));
}

std::optional<std::string> load_credential(std::string_view folder_path) {
    return load_credential(folder_path, *platform::system_secret_store());
}

std::optional<std::string> load_credential(std::string_view folder_path,
                                           platform::SecretStore& store) {
    if (uses_credential_files()) {
        const auto path = credential_path(folder_path);
        auto text = file_io::read_whole(path);
        if (!text) {
            // A missing file is the normal case of a space without a credential and stays silent;
            // other read errors are logged, though the caller gets nothing either way.
            if (text.error().kind != common::IoErrorKind::NotFound) {
                spdlog::warn("[sync] Cannot read the stored credential: {}", text.error().text);
            }
            return std::nullopt;
        }
        if (!common::unicode::is_valid_utf8(*text)) return std::nullopt;
        return decode_credential_file(std::move(*text), path);
    }
    // The stable account is asked first, so once an item exists there the legacy one is no longer
    // consulted.
    const std::string stable = stable_account(folder_path);
    if (auto secret = store.get(kKeychainService, stable)) return std::move(*secret);
    const std::string legacy = "space-" + legacy_keyring_key(folder_path);
    auto secret = store.get(kKeychainService, legacy);
    if (!secret) return std::nullopt;
    // The copy comes before the removal, so the secret is never without a stored item. If the copy
    // fails, the legacy item stays, the secret is still returned and the next load tries again. If
    // only the removal fails, the stable item wins from then on.
    if (store.set(kKeychainService, stable, *secret)) {
        (void)store.remove(kKeychainService, legacy);
        spdlog::info("[sync] Migrated keyring credential to stable key");
    }
    return std::move(*secret);
}

std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path) {
    return load_auth_credential(folder_path, *platform::system_secret_store());
}

std::optional<types::StoredCredential> load_auth_credential(std::string_view folder_path,
                                                            platform::SecretStore& store) {
    auto text = load_credential(folder_path, store);
    if (!text) return std::nullopt;
    // A valid record must be tried first, because its text also begins with "{" and would
    // otherwise meet the damaged-record test below.
    if (auto record = types::stored_credential_from_text(*text)) return *record;
    // A text opening a JSON object that does not read is a damaged record
    // (cut short by a crash, or edited): taking it as a token would send its
    // password to the server.
    if (text->find_first_not_of(" \t\r\n") != std::string::npos &&
        (*text)[text->find_first_not_of(" \t\r\n")] == '{') {
        spdlog::warn("[sync] Ignoring a damaged stored credential");
        return std::nullopt;
    }
    // Whatever is left is a token stored by itself; the whole text is kept, including white space
    // around it.
    types::StoredCredential bare;
    bare.method = "token";
    bare.token = std::move(*text);
    return bare;
}

std::expected<void, std::string> store_credential(std::string_view folder_path,
                                                  std::string_view text) {
    return store_credential(folder_path, text, *platform::system_secret_store());
}

std::expected<void, std::string> store_credential(std::string_view folder_path,
                                                  std::string_view text,
                                                  platform::SecretStore& store) {
    // The store receives the text as it is; encryption with the key file applies to the file route
    // only.
    if (!uses_credential_files()) {
        if (auto set = store.set(kKeychainService, stable_account(folder_path), text); !set)
            return std::unexpected(set.error().message());
        return {};
    }
    const auto path = credential_path(folder_path);
    std::string stored;
    if (auto key = credential_key()) {
        auto encrypted = common::crypto::encrypt_with_key(*key, text);
        // A failed encryption ends the call and leaves the earlier file in place. Plain storage is
        // reserved for the case where there is no usable key at all.
        if (!encrypted)
            return std::unexpected(
                fmt::format("Could not store credential: {}", encrypted.error().message()));
        stored = std::move(*encrypted);
    } else {
        spdlog::warn("[sync] Storing the credential {} unencrypted (owner-only file)",
                     path.string());
        stored = std::string(text);
    }
    if (auto written = replace_file(path, stored, 0700); !written)
        return std::unexpected(fmt::format("Could not store credential: {}", written.error().text));
    return {};
}

std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential) {
    return store_credential(folder_path, types::to_compact_text(credential));
}

std::expected<void, std::string> store_auth_credential(std::string_view folder_path,
                                                       const types::StoredCredential& credential,
                                                       platform::SecretStore& store) {
    return store_credential(folder_path, types::to_compact_text(credential), store);
}

std::expected<void, std::string> delete_credential(std::string_view folder_path) {
    return delete_credential(folder_path, *platform::system_secret_store());
}

std::expected<void, std::string> delete_credential(std::string_view folder_path,
                                                   platform::SecretStore& store) {
    // Both items are removed, since a remaining legacy one would be found and migrated back by the
    // next load. The results are ignored, so this route reports success in every case.
    if (!uses_credential_files()) {
        (void)store.remove(kKeychainService, stable_account(folder_path));
        (void)store.remove(kKeychainService, "space-" + legacy_keyring_key(folder_path));
        return {};
    }
    std::error_code ec;
    // Removing a file that does not exist sets no error code, which makes a second deletion
    // succeed too.
    std::filesystem::remove(credential_path(folder_path), ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not delete credential: {}", common::os_error_text(ec.value())));
    return {};
}

void delete_snapshot(std::string_view folder_path) {
    std::error_code ignored;
    std::filesystem::remove(manager::snapshot_path_for_space(folder_path), ignored);
}

void clear_pending_deletes(std::string_view folder_path) {
    const auto path = manager::snapshot_path_for_space(folder_path);
    if (!std::filesystem::exists(path)) return;
    auto snapshot = manager::load_snapshot_from_path(path);
    // An invalid baseline loads as empty and also ends here, so its file is not rewritten.
    if (snapshot.deletedPaths.empty()) return;
    spdlog::info(
        "[sync] Sync disabled with {} un-propagated local deletion(s); forgetting them so "
        "re-enabling compares "
        "instead of deleting",
        snapshot.deletedPaths.size());
    // Only the deletions are dropped; the remaining content of the baseline, its remote identity
    // included, is saved again.
    snapshot.deletedPaths.clear();
    if (auto saved = manager::save_snapshot_to_path(path, snapshot); !saved) {
        spdlog::warn("[sync] Could not save the sync baseline {}: {}", path.string(),
                     saved.error().text);
    }
}

std::string remote_identity(std::string_view remote_url) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = remote_url.find_first_not_of(kSpace);
    // A blank address has no first character to cut from, so it yields an empty identity here.
    if (first == std::string_view::npos) return {};
    remote_url = remote_url.substr(first, remote_url.find_last_not_of(kSpace) - first + 1);
    while (!remote_url.empty() && remote_url.back() == '/') remote_url.remove_suffix(1);
    const auto scheme_end = remote_url.find("://");
    if (scheme_end == std::string_view::npos) return to_lower(remote_url);
    // Starts after the three characters of "://", as otherwise its own slashes would be taken for
    // the start of the path.
    const auto path_start = remote_url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return to_lower(remote_url);
    return to_lower(remote_url.substr(0, path_start)) + std::string(remote_url.substr(path_start));
}

IdentityReconcile reconcile_snapshot_identity_at(const std::filesystem::path& path,
                                                 const types::SyncConfig& config) {
    const std::string identity = remote_identity(config.remoteUrl);
    types::SyncSnapshot snapshot = manager::load_snapshot_from_path(path);
    // Covers a missing or invalid file too, since both load as an empty baseline. Existing content
    // without an identity is kept and assigned to this remote. A failed save is only logged, and
    // the answer is still Stamped.
    if (!snapshot.remoteIdentity) {
        snapshot.remoteIdentity = identity;
        if (auto saved = manager::save_snapshot_to_path(path, snapshot); !saved) {
            spdlog::warn("[sync] Could not record the remote identity in {}: {}", path.string(),
                         saved.error().text);
        }
        return IdentityReconcile{IdentityReconcile::Kind::Stamped, {}};
    }
    if (*snapshot.remoteIdentity == identity)
        return IdentityReconcile{IdentityReconcile::Kind::Unchanged, {}};

    IdentityReconcile result{.kind = IdentityReconcile::Kind::Discarded,
                             .previous = *snapshot.remoteIdentity};
    // Starts from an empty baseline instead of changing the identity alone, because entries
    // recorded against another remote say nothing about this one.
    types::SyncSnapshot fresh;
    fresh.remoteIdentity = identity;
    if (auto saved = manager::save_snapshot_to_path(path, fresh); !saved) {
        spdlog::warn("[sync] Could not replace the sync baseline of another remote {}: {}",
                     path.string(), saved.error().text);
        // When the replacement can't be written, removing the old file serves the same end: the
        // next load finds no baseline. Only if this fails as well does the stale one remain, and
        // the kind becomes Failed.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            spdlog::warn("[sync] Could not remove the sync baseline of another remote {}: {}",
                         path.string(), common::os_error_text(ec.value()));
            result.kind = IdentityReconcile::Kind::Failed;
        }
    }
    return result;
}

}  // namespace config

namespace manager {

std::filesystem::path snapshot_path_for_space(std::string_view folder_path) {
    return resources::app_data_dir() / "sync" /
           (config::hash_space_path(folder_path) + "_snapshot.json");
}

types::SyncSnapshot load_snapshot_from_path(const std::filesystem::path& path) {
    // Read failures stay silent, as a space has no baseline before its first save; a text that was
    // read but is invalid is logged.
    auto text = file_io::read_whole(path);
    if (!text) return {};
    auto snapshot = types::sync_snapshot_from_text(*text);
    if (!snapshot) {
        spdlog::warn("[sync] Ignoring the invalid sync baseline {}: {}", path.string(),
                     snapshot.error());
        return {};
    }
    return std::move(*snapshot);
}

std::expected<void, common::IoError> save_snapshot_to_path(const std::filesystem::path& path,
                                                           const types::SyncSnapshot& snapshot) {
    return replace_file(path, types::to_compact_text(snapshot), 0755);
}

}  // namespace manager
}  // namespace tw::desktop::sync
