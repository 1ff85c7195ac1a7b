/*
 * Checks JSON records and reads their fields, handing failures back as text. expect_struct()
 * judges the record as a whole and words its message with describe(). The three field readers
 * share one pattern: an error from the strict reader passes through unchanged, and an absent key
 * gives the fallback.
 */
#include "desktop-services/json_record.hpp"

#include <fmt/format.h>

namespace tw::desktop::json_record {

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        // Read apart from the signed kind so that a number above the signed 64-bit range, such as
        // 18446744073709551615, does not print as negative.
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", common::json::to_compact(value));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        // Left for the library's kinds that have no form in JSON text, such as binary.
        default:
            return "value";
    }
}

std::expected<void, std::string> expect_struct(const Json& value, std::string_view record) {
    if (value.is_object()) return {};
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), record));
}

std::expected<std::string, std::string> string_or(const Json& object, std::string_view key,
                                                  std::string_view fallback) {
    // Two layers come back: the outer one holds an error, the inner one is empty when the key is
    // absent. So {} gives the fallback, while a null member gives an error.
    auto value = common::json::optional_string(object, key, /*null_is_absent=*/false);
    if (!value) return std::unexpected(value.error());
    return value->value_or(std::string(fallback));
}

std::expected<bool, std::string> bool_or(const Json& object, std::string_view key, bool fallback) {
    auto value = common::json::optional_bool(object, key, /*null_is_absent=*/false);
    if (!value) return std::unexpected(value.error());
    return value->value_or(fallback);
}

std::expected<std::int64_t, std::string> i64_or(const Json& object, std::string_view key,
                                                std::int64_t fallback) {
    auto value = common::json::optional_i64(object, key, /*null_is_absent=*/false);
    if (!value) return std::unexpected(value.error());
    return value->value_or(fallback);
}

}  // namespace tw::desktop::json_record
