// Reading the desktop's JSON records from values produced by the strict
// reader (server-common/strict_json): the type check of a whole record, with
// the record named in the message ("invalid type: string \"x\", expected
// struct SpaceEntry"), and field readers for keys that take a default when
// absent. Keys a record does not know are simply never looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server-common/strict_json.hpp"

namespace tw::desktop::json_record {

using Json = common::json::Json;

// A short description of a value's type for error texts: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Json& value);

// Success when the value is an object; otherwise
// "invalid type: {description}, expected {record}" (record e.g. "struct NewSpace").
std::expected<void, std::string> expect_struct(const Json& value, std::string_view record);

// The member's value, or `fallback` when the key is absent. JSON null is a
// wrong type here (these fields are not optional).
std::expected<std::string, std::string> string_or(const Json& object, std::string_view key,
                                                  std::string_view fallback = {});
std::expected<bool, std::string> bool_or(const Json& object, std::string_view key, bool fallback);
std::expected<std::int64_t, std::string> i64_or(const Json& object, std::string_view key,
                                                std::int64_t fallback);

// Evaluates an expression giving std::expected; on error returns its error
// from the enclosing function (whose result type is std::expected<_, std::string>),
// else yields the value.
#define TW_TRY_FIELD(expr)                                                              \
    ({                                                                                  \
        auto tw_try_result_ = (expr);                                                   \
        if (!tw_try_result_) return std::unexpected(std::move(tw_try_result_).error()); \
        std::move(*tw_try_result_);                                                     \
    })

// The same for an expression giving std::expected<void, std::string>.
#define TW_TRY_CHECK(expr)                                                                  \
    do {                                                                                    \
        auto tw_check_result_ = (expr);                                                     \
        if (!tw_check_result_) return std::unexpected(std::move(tw_check_result_).error()); \
    } while (false)

}  // namespace tw::desktop::json_record
