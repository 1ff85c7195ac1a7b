// Strict JSON reading shared by every record the system reads (pipe commands,
// reconcile messages, registry and settings files, sync records).
//
// nlohmann's plain parser keeps the last of two duplicated keys and turns an
// integer too large for 64 bits into a float; both would let a malformed
// record through. parse_strict refuses them at the parse, and the typed field
// readers below refuse floats where integers are expected and values outside
// the requested range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::common::json {

using Json = nlohmann::ordered_json;

// The nesting bound of every JSON text the system reads (pipe messages,
// stored files, request bodies): fewer than 128 levels of arrays and objects,
// counting the outermost. Copying and writing a value recurse once per
// level, so a deeper text is refused at the parse, before any value exists.
inline constexpr std::size_t kMaxDepth = 127;

struct StrictOptions {
    // Deepest nesting of arrays and objects accepted (1 = a flat object);
    // 0 = no limit (only for texts whose values are never copied or written).
    std::size_t max_depth = kMaxDepth;
    // Null: a key given twice in any object is refused. Otherwise repeated
    // keys are accepted, each keeping its last value, and the repeated keys
    // of the outermost object are listed here once each, in order of their
    // first repetition, for a reader that refuses only the fields it knows.
    std::vector<std::string>* repeated_keys = nullptr;
};

// Parses one complete JSON text in time linear in its length. Refuses, with a
// message naming the problem: syntax errors, a key given twice in one object
// (unless repeated_keys is set), an integer literal outside the 64-bit range,
// nesting deeper than max_depth, trailing content.
std::expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options = {});

// The events of a streaming strict read, in text order. Each handler answers
// true to go on, or calls fail() with its own text and answers its result
// (false), which ends the read with that text. A string or key may be moved
// from. No value is kept by the reader: memory stays at the size of the
// longest single token plus, per open object, the keys seen so far (to
// refuse a repetition).
class StrictEvents {
  public:
    virtual ~StrictEvents() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool integer(std::int64_t value) = 0;            // a negative integer
    virtual bool unsigned_integer(std::uint64_t value) = 0;  // a non-negative integer
    virtual bool floating(double value) = 0;  // a literal with a fraction or an exponent
    virtual bool string(std::string& value) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string& key) = 0;  // never a key the object already had
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

    // The text given to fail(), empty while none was given.
    const std::string& failure() const { return failure_; }

  protected:
    bool fail(std::string text) {
        failure_ = std::move(text);
        return false;
    }

  private:
    std::string failure_;
};

// Reads one complete JSON text as parse_strict does, in time linear in its
// length, handing each value to `events` instead of building a document. The
// same texts are refused with the same messages (repeated_keys is not
// offered: a repeated key is always refused); a handler's fail() text is
// answered as it was given.
std::expected<void, std::string> read_strict(std::string_view text, StrictEvents& events,
                                             std::size_t max_depth = kMaxDepth);

// Typed field readers for objects produced by parse_strict. Each answers the
// value, or an error text such as "missing field `name`" or
// "invalid type: floating point `1.5`, expected i64". A key that is absent
// gives the "missing field" error; the optional_* forms answer nullopt for an
// absent key (and for null, when null_is_absent is true).
std::expected<std::string, std::string> get_string(const Json& object, std::string_view key);
std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> get_u64(const Json& object, std::string_view key);
std::expected<bool, std::string> get_bool(const Json& object, std::string_view key);

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key,
                                                                       bool null_is_absent = true);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key,
                                                                     bool null_is_absent = true);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object,
                                                                      std::string_view key,
                                                                      bool null_is_absent = true);
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object,
                                                              std::string_view key,
                                                              bool null_is_absent = true);

// Value converters used by the field readers, for array elements and the like.
std::expected<std::int64_t, std::string> as_i64(const Json& value);
std::expected<std::uint64_t, std::string> as_u64(const Json& value);

// A string that names a file-system path. The system's calls read a path up
// to its first NUL byte, so a path holding one would reach another file than
// it names ("/etc\u0000/notes" is /etc): it is refused with
// "invalid value: string \"...\", expected a path without NUL bytes".
std::expected<std::string, std::string> as_path(const Json& value);
std::expected<std::string, std::string> get_path(const Json& object, std::string_view key);

// Compact text (no white space), keys in insertion order, non-ASCII kept as UTF-8.
std::string to_compact(const Json& value);

// A short description of a value for error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"" (quoted as
// to_compact writes it), "sequence", "map".
std::string describe_value(const Json& value);
// Pretty text with two-space indentation.
std::string to_pretty(const Json& value);

}  // namespace tw::common::json
