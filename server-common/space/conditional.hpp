// The storage interface of a space that is reached through a server which
// checks preconditions itself: writes and deletes conditional on the file's
// current content hash, reads that return that hash, and the server-side
// three-way reconcile. Desktop sync uses it for the remote side of a synced
// space; HttpSpacePrimitives (http.hpp) implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server-common/reconcile.hpp"
#include "server-common/types.hpp"

namespace tw::common::space {

// The condition of a write. An absent WritePrecondition means an
// unconditional write.
struct WritePrecondition {
    enum class Kind {
        IfNoneMatch,  // the file must not exist yet (create only)
        IfMatch,      // the file's current content hash must equal `hash`
    };

    Kind kind = Kind::IfNoneMatch;
    std::string hash;  // lowercase hexadecimal SHA-256; IfMatch only

    static WritePrecondition if_none_match() { return {Kind::IfNoneMatch, {}}; }
    static WritePrecondition if_match(std::string hash) { return {Kind::IfMatch, std::move(hash)}; }

    bool operator==(const WritePrecondition&) const = default;
};

// The credential attached to every request to a remote space server.
struct AuthCredential {
    enum class Kind {
        Bearer,  // sent as "Authorization: Bearer {value}"
        Cookie,  // a complete Cookie header value (see http::auth_cookie_header), sent unchanged
    };

    Kind kind = Kind::Bearer;
    std::string value;

    static AuthCredential bearer(std::string token) { return {Kind::Bearer, std::move(token)}; }
    static AuthCredential cookie(std::string header_value) {
        return {Kind::Cookie, std::move(header_value)};
    }

    bool operator==(const AuthCredential&) const = default;
};

// What a remote space client needs to sign in again after a 401. The password
// lives only in memory and is sent only to the server's sign-in form.
struct ReAuthInfo {
    std::string server_url;  // the remote server's URL without trailing '/'
    std::string username;
    std::string password;
};

// A write's outcome: the metadata of the stored file and, when the server
// reported one, the content hash of what it stored.
struct WrittenFile {
    FileMeta meta;
    std::optional<std::string> hash;
};

// A whole file with the content hash the server reported for exactly these
// bytes (absent when it reported none).
struct HashedFile {
    Bytes data;
    FileMeta meta;
    std::optional<std::string> hash;
};

// SpacePrimitives with conditions checked by the storage itself. Shared
// (std::shared_ptr) and safe for concurrent access from multiple threads;
// every operation blocks the calling thread. Every failure is a SpaceError; a
// condition that does not hold gives PreconditionFailed.
class ConditionalSpacePrimitives : public SpacePrimitives {
  public:
    // Writes `data` when `precondition` holds (always, when it is absent).
    // `meta` carries the timestamps and permission to store with the file.
    virtual SpaceResult<WrittenFile> write_file_conditional(
        std::string_view name, std::string_view data, const std::optional<FileMeta>& meta,
        const std::optional<WritePrecondition>& precondition) = 0;
    // Deletes the file when its content hash equals `expected_hash` (always,
    // when it is absent).
    virtual SpaceResult<void> delete_file_conditional(
        std::string_view name, const std::optional<std::string>& expected_hash) = 0;
    virtual SpaceResult<HashedFile> read_file_with_hash(std::string_view name) = 0;
    // Three-way merge on the storage's side. Absent when the storage has no
    // reconcile, so that the caller falls back to its own merge; a file that
    // cannot be merged gives ReconcileIneligible.
    virtual SpaceResult<std::optional<ReconcileResponse>> reconcile(
        std::string_view name, const ReconcileRequest& request) = 0;
};

using ConditionalSpaceHandle = std::shared_ptr<ConditionalSpacePrimitives>;

}  // namespace tw::common::space
