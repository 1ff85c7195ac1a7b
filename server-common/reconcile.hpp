// The records of a three-way reconcile and their JSON forms.
//
// A client that edited a text file from a known base sends a ReconcileRequest
// to the server holding the file; the server answers a ReconcileResponse that
// describes what the file holds afterwards. The remote space client writes
// requests and reads answers; the file API's reconcile endpoint reads requests
// and writes answers.
//
// Writing: compact JSON (no white space), keys in the order of the fields
// below. Reading: strict (tw::common::json::parse_strict): a field given twice,
// a float or an integer outside the signed 64-bit range where an integer is
// expected, a missing required key or a value of the wrong type is refused
// with a message; keys not listed are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

// Field names are the wire names.
struct ReconcileRequest {
    std::string baseHash;      // content hash of baseText
    std::string baseText;      // the text the client's change started from
    std::string proposedHash;  // content hash of proposedText
    std::string proposedText;  // the text the client wants stored
    // Source label of the change; written only when present. A null or
    // missing "source" reads as none.
    std::optional<std::string> source;

    bool operator==(const ReconcileRequest&) const = default;
};

// What the file holds after a reconcile.
struct ReconcileRevision {
    std::string algorithm = "sha256";  // name of the hash algorithm
    std::string hash;                  // content hash of the file
    std::int64_t size = 0;             // bytes
    std::int64_t lastModified = 0;     // ms since the Unix epoch

    bool operator==(const ReconcileRevision&) const = default;
};

enum class ReconcileStatus { Applied, Merged, Conflicted, Retry };

// "applied", "merged", "conflicted", "retry".
std::string_view reconcile_status_name(ReconcileStatus status);

// Applied, Merged and Conflicted carry the revision and the text the file now
// holds; Retry carries the revision of the file as last read, and no text.
struct ReconcileResponse {
    ReconcileStatus status = ReconcileStatus::Applied;
    ReconcileRevision revision;
    // The text the file holds; always empty for Retry, and never written for it.
    std::string text;

    static ReconcileResponse applied(ReconcileRevision revision, std::string text);
    static ReconcileResponse merged(ReconcileRevision revision, std::string text);
    static ReconcileResponse conflicted(ReconcileRevision revision, std::string text);
    static ReconcileResponse retry(ReconcileRevision revision);

    bool operator==(const ReconcileResponse&) const = default;
};

// --- ReconcileRequest ---
// Keys baseHash, baseText, proposedHash, proposedText, then source when present.
nlohmann::ordered_json reconcile_request_to_json(const ReconcileRequest& request);
// Compact text of the request. Fails, with a message, when a text is not
// valid UTF-8 (JSON strings cannot carry such bytes, and replacing them would
// change the text that its hash describes).
std::expected<std::string, std::string> reconcile_request_to_json_text(
    const ReconcileRequest& request);
// The four texts and hashes are required strings; "source" may be missing or
// null; other keys are ignored.
std::expected<ReconcileRequest, std::string> reconcile_request_from_json(
    const nlohmann::ordered_json& value);
// parse_strict and reconcile_request_from_json of a request body.
std::expected<ReconcileRequest, std::string> parse_reconcile_request(std::string_view body);

// --- ReconcileRevision ---
// Keys algorithm, hash, size, lastModified.
nlohmann::ordered_json reconcile_revision_to_json(const ReconcileRevision& revision);
// All four keys required (strings; integers that fit signed 64 bits); other
// keys ignored.
std::expected<ReconcileRevision, std::string> reconcile_revision_from_json(
    const nlohmann::ordered_json& value);

// --- ReconcileResponse ---
// Keys status, revision, then text (not for Retry).
nlohmann::ordered_json reconcile_response_to_json(const ReconcileResponse& response);
// Compact text of the response. The server's texts are valid UTF-8 (they come
// from a JSON request or passed the server's UTF-8 test); an invalid sequence
// would be written as U+FFFD.
std::string reconcile_response_to_json_text(const ReconcileResponse& response);
// "status" may stand anywhere in the object and must be one of the four
// names, exactly; "revision" is required, and "text" for all but "retry";
// other keys are ignored.
std::expected<ReconcileResponse, std::string> reconcile_response_from_json(
    const nlohmann::ordered_json& value);
// parse_strict and reconcile_response_from_json of an answer body.
std::expected<ReconcileResponse, std::string> parse_reconcile_response(std::string_view body);

}  // namespace tw::common
