#include "server-common/json_writer.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::common::json {

void JsonWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) out_.push_back(',');
        has_value_.back() = true;
    }
}

void JsonWriter::begin_array() {
    separate();
    out_.push_back('[');
    has_value_.push_back(false);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    has_value_.pop_back();
}

void JsonWriter::begin_object() {
    separate();
    out_.push_back('{');
    has_value_.push_back(false);
}

void JsonWriter::end_object() {
    out_.push_back('}');
    has_value_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    separate();
    append_string(name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
    separate();
    append_string(value);
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    append_number(value);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    separate();
    append_number(value);
}

void JsonWriter::boolean(bool value) {
    separate();
    out_.append(value ? "true" : "false");
}

template <class Number>
void JsonWriter::append_number(Number value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    out_.append(digits, end);
}

void JsonWriter::append_string(std::string_view value) {
    // Invalid UTF-8 is rare (names from disk are made valid when listed): it
    // goes through the document writer, whose replacement rules are kept.
    if (!unicode::is_valid_utf8(value)) {
        out_.append(to_compact(Json(std::string(value))));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(value.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(escaped, sizeof escaped);
            }
        }
    }
    out_.append(value.substr(run));
    out_.push_back('"');
}

}  // namespace tw::common::json
