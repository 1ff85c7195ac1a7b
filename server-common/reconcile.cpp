/*
 * Turns reconcile requests, revisions and responses into ordered JSON and back. Reading has two
 * stages: the parse functions take body text to a JSON value through the strict parser, then the
 * from_json functions check the shape and pull out the fields; the first failure ends the work and
 * its message is handed up. Writing goes through the to_json functions, where the order of the
 * assignments is the key order on the wire, because ordered_json keeps insertion order. A revision
 * is nested in a response, so the response functions call the revision ones.
 */
#include "server-common/reconcile.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server-common/strict_json.hpp"

namespace tw::common {

namespace {

using Json = nlohmann::ordered_json;

// Nesting beyond this is refused while parsing, so that a large body of
// nested brackets cannot build a huge value; the records nest two deep.
constexpr std::size_t kMaxDepth = 128;

// Accepts any JSON value, not just an object; the shape is tested afterwards by expect_object in
// reconcile_response_from_json.
std::expected<Json, std::string> parse_object(std::string_view body) {
    auto value = json::parse_strict(body, json::StrictOptions{.max_depth = kMaxDepth});
    if (!value) return std::unexpected(value.error());
    // *value is an lvalue, so without the move the whole parsed tree would be copied into the
    // result.
    return std::move(*value);
}

// Called before any field is looked up, so that an array or a number is refused with a message
// naming the record it should have been.
std::expected<void, std::string> expect_object(const Json& value, std::string_view record) {
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: expected struct {}", record));
    return {};
}

// Compares against reconcile_status_name, so reading and writing share one set of names; "Applied"
// with a capital gives none. A new status has to join this list too, or it could be written but
// not read back.
std::optional<ReconcileStatus> status_from_name(std::string_view name) {
    for (auto status : {ReconcileStatus::Applied, ReconcileStatus::Merged,
                        ReconcileStatus::Conflicted, ReconcileStatus::Retry}) {
        if (reconcile_status_name(status) == name) return status;
    }
    return std::nullopt;
}

}  // namespace

std::string_view reconcile_status_name(ReconcileStatus status) {
    switch (status) {
        case ReconcileStatus::Applied:
            return "applied";
        case ReconcileStatus::Merged:
            return "merged";
        case ReconcileStatus::Conflicted:
            return "conflicted";
        case ReconcileStatus::Retry:
            return "retry";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; flowing
    // off the end of the function would be undefined behaviour.
    return "retry";
}

// Revision and text come by value and are moved on, so a caller that moves its text in hands over
// a whole file's content without a copy.
ReconcileResponse ReconcileResponse::applied(ReconcileRevision revision, std::string text) {
    return ReconcileResponse{ReconcileStatus::Applied, std::move(revision), std::move(text)};
}
ReconcileResponse ReconcileResponse::merged(ReconcileRevision revision, std::string text) {
    return ReconcileResponse{ReconcileStatus::Merged, std::move(revision), std::move(text)};
}
ReconcileResponse ReconcileResponse::conflicted(ReconcileRevision revision, std::string text) {
    return ReconcileResponse{ReconcileStatus::Conflicted, std::move(revision), std::move(text)};
}
// Takes no text at all, which upholds the rule that a Retry has an empty one.
ReconcileResponse ReconcileResponse::retry(ReconcileRevision revision) {
    return ReconcileResponse{ReconcileStatus::Retry, std::move(revision), {}};
}

Json reconcile_request_to_json(const ReconcileRequest& request) {
    Json out = Json::object();
    out["baseHash"] = request.baseHash;
    out["baseText"] = request.baseText;
    out["proposedHash"] = request.proposedHash;
    out["proposedText"] = request.proposedText;
    if (request.source) out["source"] = *request.source;
    return out;
}

std::expected<std::string, std::string> reconcile_request_to_json_text(
    const ReconcileRequest& request) {
    try {
        // Indent -1 gives the form without white space, and ensure_ascii false leaves UTF-8
        // unescaped. The strict handler makes dump throw on invalid UTF-8, which the catch below
        // turns into the error result.
        return reconcile_request_to_json(request).dump(-1, ' ', false,
                                                       Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Fields are checked one after another, so when several are bad the message is about the first in
// this order.
std::expected<ReconcileRequest, std::string> reconcile_request_from_json(const Json& value) {
    if (auto ok = expect_object(value, "ReconcileRequest"); !ok) return std::unexpected(ok.error());
    auto base_hash = json::get_string(value, "baseHash");
    if (!base_hash) return std::unexpected(base_hash.error());
    auto base_text = json::get_string(value, "baseText");
    if (!base_text) return std::unexpected(base_text.error());
    auto proposed_hash = json::get_string(value, "proposedHash");
    if (!proposed_hash) return std::unexpected(proposed_hash.error());
    auto proposed_text = json::get_string(value, "proposedText");
    if (!proposed_text) return std::unexpected(proposed_text.error());
    // Two layers: the outer result fails on a value of the wrong type, while the inner optional is
    // empty when there is no source.
    auto source = json::optional_string(value, "source");
    if (!source) return std::unexpected(source.error());
    return ReconcileRequest{std::move(*base_hash), std::move(*base_text), std::move(*proposed_hash),
                            std::move(*proposed_text), std::move(*source)};
}

std::expected<ReconcileRequest, std::string> parse_reconcile_request(std::string_view body) {
    // Only a repeated field of the request is refused; keys it does not know
    // are ignored, repeated or not.
    std::vector<std::string> repeated;
    auto value = json::parse_strict(
        body, json::StrictOptions{.max_depth = kMaxDepth, .repeated_keys = &repeated});
    if (!value) return std::unexpected(value.error());
    for (const auto& key : repeated) {
        // These names must stay in step with the fields reconcile_request_from_json reads, or a
        // new field could be repeated unnoticed. A body with baseHash twice fails with "duplicate
        // field `baseHash`"; an unknown key given twice passes.
        for (std::string_view field :
             {"baseHash", "baseText", "proposedHash", "proposedText", "source"}) {
            if (key == field) return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
    }
    return reconcile_request_from_json(*value);
}

Json reconcile_revision_to_json(const ReconcileRevision& revision) {
    Json out = Json::object();
    out["algorithm"] = revision.algorithm;
    out["hash"] = revision.hash;
    out["size"] = revision.size;
    out["lastModified"] = revision.lastModified;
    return out;
}

std::expected<ReconcileRevision, std::string> reconcile_revision_from_json(const Json& value) {
    if (auto ok = expect_object(value, "ReconcileRevision"); !ok)
        return std::unexpected(ok.error());
    // The struct's default of "sha256" plays no part in reading: a revision without "algorithm" is
    // refused.
    auto algorithm = json::get_string(value, "algorithm");
    if (!algorithm) return std::unexpected(algorithm.error());
    auto hash = json::get_string(value, "hash");
    if (!hash) return std::unexpected(hash.error());
    auto size = json::get_i64(value, "size");
    if (!size) return std::unexpected(size.error());
    auto last_modified = json::get_i64(value, "lastModified");
    if (!last_modified) return std::unexpected(last_modified.error());
    return ReconcileRevision{std::move(*algorithm), std::move(*hash), *size, *last_modified};
}

Json reconcile_response_to_json(const ReconcileResponse& response) {
    Json out = Json::object();
    out["status"] = std::string(reconcile_status_name(response.status));
    out["revision"] = reconcile_revision_to_json(response.revision);
    // Decided by the status, not by whether the text is empty: an applied change that leaves an
    // empty file still writes "text":"", which the reader requires.
    if (response.status != ReconcileStatus::Retry) out["text"] = response.text;
    return out;
}

std::string reconcile_response_to_json_text(const ReconcileResponse& response) {
    return json::to_compact(reconcile_response_to_json(response));
}

std::expected<ReconcileResponse, std::string> reconcile_response_from_json(const Json& value) {
    if (auto ok = expect_object(value, "ReconcileResponse"); !ok)
        return std::unexpected(ok.error());
    auto name = json::get_string(value, "status");
    if (!name) return std::unexpected(name.error());
    const auto status = status_from_name(*name);
    if (!status) {
        // The names are spelled out by hand here and must follow reconcile_status_name when a
        // status is added.
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `applied`, `merged`, `conflicted`, `retry`",
            *name));
    }
    const auto revision_it = value.find("revision");
    // A null "revision" counts as present and passes this test; expect_object then refuses it
    // within reconcile_revision_from_json.
    if (revision_it == value.end()) return std::unexpected(std::string("missing field `revision`"));
    auto revision = reconcile_revision_from_json(*revision_it);
    if (!revision) return std::unexpected(revision.error());
    // Returns before "text" is looked up, so a retry answer may lack it, and one that carries it
    // has it ignored, whatever its type.
    if (*status == ReconcileStatus::Retry) return ReconcileResponse::retry(std::move(*revision));
    auto text = json::get_string(value, "text");
    if (!text) return std::unexpected(text.error());
    return ReconcileResponse{*status, std::move(*revision), std::move(*text)};
}

std::expected<ReconcileResponse, std::string> parse_reconcile_response(std::string_view body) {
    auto value = parse_object(body);
    if (!value) return std::unexpected(value.error());
    return reconcile_response_from_json(*value);
}

}  // namespace tw::common
