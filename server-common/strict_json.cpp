/*
 * Feeds JSON text through nlohmann's SAX parser into one of two consumers: one builds a document,
 * the other passes events on to the caller. Both count nesting on entry to each container and
 * track the keys of open objects; to refuse a text they store a message and return false, which
 * stops the parser, and the entry function then picks the message to return. The typed readers
 * work afterwards on a finished value: they find the key, hand its value to a converter and pass
 * the converter's error text through.
 */
#include "server-common/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tw::common::json {

namespace {

// nlohmann reads an integer literal that does not fit 64 bits as a float;
// such a literal has neither fraction nor exponent.
bool is_oversized_integer(const std::string& literal) {
    // For example 18446744073709551616, one past the largest unsigned 64-bit value, arrives as a
    // float with none of these characters and is refused, while 2.0 and 1e3 each hold one and
    // pass.
    return literal.find_first_of(".eE") == std::string::npos;
}

std::string out_of_range_text(const std::string& literal) {
    return fmt::format("number out of range: {}", literal);
}

std::string parse_error_text(std::size_t position, const nlohmann::detail::exception& ex) {
    return fmt::format("{} (at byte {})", ex.what(), position);
}

// SAX consumer that builds an ordered_json value and refuses what the plain
// DOM parser lets through. Building is linear in the size of the text: each
// object keeps a hash index of its keys, and a new key is appended to the
// object's storage without the search ordered_json's own insert makes.
class StrictBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(StrictOptions options) : options_(options) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& text) {
        if (is_oversized_integer(text)) return fail(out_of_range_text(text));
        return put(Json(v));
    }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    // The depth is checked before anything is placed, so an object that is too deep leaves no
    // trace in the document. Arrays add no entry to keys_, so its last entry belongs to the
    // innermost open object even when arrays lie between.
    bool start_object(std::size_t) {
        if (!enter()) return false;
        if (!put(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) {
        auto& index = keys_.back();
        // index.size() is read before the insertion, so a new key gets the position its member is
        // about to take. In {"a":1,"b":2,"a":3} a gets 0 and b gets 1; the second a finds 0, and
        // the result is a:3, b:2.
        auto [it, fresh] = index.try_emplace(k, index.size());
        pending_repeat_ = fresh ? std::nullopt : std::optional<std::size_t>(it->second);
        if (!fresh) {
            if (!options_.repeated_keys) return fail(fmt::format("duplicate field `{}`", k));
            // Depth 1 is an object only when the root is one; for a root array nothing is listed,
            // since its objects start at depth 2.
            if (depth_ == 1 && noted_.insert(k).second) options_.repeated_keys->push_back(k);
        }
        // The move must follow the index lookup and the error text, which both still read k.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        stack_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        return put(Json::array());
    }
    bool end_array() {
        stack_.pop_back();
        --depth_;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = parse_error_text(position, ex);
        return false;
    }

    Json& result() { return root_; }
    const std::string& error() const { return error_; }

  private:
    // Counts first and compares after, so with a limit of 127 the 127th level is accepted and the
    // 128th refused. The count is not taken back on refusal, because the parse ends there.
    bool enter() {
        ++depth_;
        if (options_.max_depth != 0 && depth_ > options_.max_depth)
            return fail("recursion limit exceeded");
        return true;
    }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    // Places a value into the current container (or as the root); containers
    // become the new current container.
    bool put(Json value) {
        // Must be worked out before the value is moved into place: a moved-from Json is null and
        // would no longer look like a container.
        const bool container = value.is_object() || value.is_array();
        Json* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(value);
            slot = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
            slot = &stack_.back()->back();
        } else {
            // The cast reaches the vector beneath ordered_json's object type, so the positions
            // held in keys_ index it directly.
            auto& members =
                static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
            // Overwriting drops the earlier value whole, including any container in it. That
            // container is already closed, so stack_ holds no pointer into it.
            if (pending_repeat_) {
                slot = &members[*pending_repeat_].second;  // a repeated key keeps its last value
                *slot = std::move(value);
            } else {
                slot = &members.emplace_back(std::move(pending_key_), std::move(value)).second;
            }
        }
        if (container) stack_.push_back(slot);
        return true;
    }

    StrictOptions options_;
    Json root_;
    // The open containers, outermost first, as pointers into root_. They stay valid because values
    // are added only to the innermost one: its storage may move its closed children, but no
    // ancestor's storage changes until the inner containers have closed.
    std::vector<Json*> stack_;
    // Per open object: each key's position in the object.
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;
    // Set by key() and used by the next put() into the same object. Array elements read neither
    // this nor pending_repeat_, and a nested object may overwrite both, which is harmless because
    // the outer object's next value is preceded by its own key().
    std::string pending_key_;
    std::optional<std::size_t> pending_repeat_;
    std::unordered_set<std::string> noted_;  // repeated keys of the outermost object already listed
    std::size_t depth_ = 0;
    std::string error_;
};

// The keys of the open objects, innermost last, so that a repeated key is
// found in time linear in the text: a small object's keys are compared one
// by one, a larger one's are hashed, and an object's keys are dropped when it
// closes (the storage of a level is reused by the next object at that depth).
class OpenKeys {
  public:
    // levels_ grows only when objects nest deeper than before; otherwise the level found here was
    // emptied by close().
    void open() {
        if (depth_ == levels_.size()) levels_.emplace_back();
        ++depth_;
    }
    // False when the innermost open object already has the key.
    bool add(const std::string& key) {
        // Needs an open object: with depth_ at 0 the index would wrap around.
        auto& level = levels_[depth_ - 1];
        if (level.hashed) return level.hashed->insert(key).second;
        if (std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) return false;
        level.keys.push_back(key);
        // The 17th distinct key moves all 17 into the hash set, and later keys go straight there.
        // A key is thus compared with at most 16 others, and small objects pay for no hashing.
        if (level.keys.size() > kCompared) {
            level.hashed.emplace(std::make_move_iterator(level.keys.begin()),
                                 std::make_move_iterator(level.keys.end()));
            level.keys.clear();
        }
        return true;
    }
    void close() {
        // clear() keeps the vector's storage for the next object at this depth, while reset()
        // frees the hash set, so that object starts by comparing again.
        auto& level = levels_[--depth_];
        level.keys.clear();
        level.hashed.reset();
    }

  private:
    static constexpr std::size_t kCompared = 16;
    struct Level {
        std::vector<std::string> keys;
        std::optional<std::unordered_set<std::string>> hashed;
    };
    std::vector<Level> levels_;
    std::size_t depth_ = 0;
};

// SAX consumer that checks what parse_strict checks and hands every value on
// to the caller's events.
class StrictStream {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StrictStream(StrictEvents& events, std::size_t max_depth)
        : events_(events), max_depth_(max_depth) {}

    bool null() { return events_.null(); }
    bool boolean(bool v) { return events_.boolean(v); }
    bool number_integer(number_integer_t v) { return events_.integer(v); }
    bool number_unsigned(number_unsigned_t v) { return events_.unsigned_integer(v); }
    bool number_float(number_float_t v, const string_t& text) {
        if (is_oversized_integer(text)) return fail(out_of_range_text(text));
        return events_.floating(v);
    }
    bool string(string_t& v) { return events_.string(v); }
    bool binary(binary_t&) { return fail("unexpected binary value"); }
    // Two depths are kept: depth_ counts arrays and objects against the limit, while keys_ counts
    // objects alone. Inside [[{ the first is 3 and the second 1.
    bool start_object(std::size_t) {
        if (!enter()) return false;
        keys_.open();
        return events_.start_object();
    }
    bool key(string_t& k) {
        // The key is copied into keys_ before the handler sees it, because the handler may move
        // the string away.
        if (!keys_.add(k)) return fail(fmt::format("duplicate field `{}`", k));
        return events_.key(k);
    }
    bool end_object() {
        keys_.close();
        --depth_;
        return events_.end_object();
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        return events_.start_array();
    }
    bool end_array() {
        --depth_;
        return events_.end_array();
    }
    // Reached for errors the parser finds itself, such as bad syntax or a float too large for a
    // double. When a handler refuses a value, error_ stays empty and read_strict takes the text
    // from the events object.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = parse_error_text(position, ex);
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool enter() {
        ++depth_;
        if (max_depth_ != 0 && depth_ > max_depth_) return fail("recursion limit exceeded");
        return true;
    }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Held by reference, so the caller's object must outlive the read.
    StrictEvents& events_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    OpenKeys keys_;
    std::string error_;
};

// A value that is not an object counts as one without the key, since find() then gives end();
// read_required reports a type error instead.
template <class T, class Convert>
std::expected<std::optional<T>, std::string> read_optional(const Json& object, std::string_view key,
                                                           bool null_is_absent, Convert convert) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::optional<T>{};
    // With null_is_absent false, a null goes on to the converter and fails there, for example with
    // "invalid type: null, expected i64".
    if (null_is_absent && it->is_null()) return std::optional<T>{};
    auto value = convert(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

// A key that is present but null is not reported as missing: the converter sees the null and
// answers with a type error.
template <class T, class Convert>
std::expected<T, std::string> read_required(const Json& object, std::string_view key,
                                            Convert convert) {
    if (!object.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a map", describe_value(object)));
    auto it = object.find(std::string(key));
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return convert(*it);
}

std::expected<std::string, std::string> as_string(const Json& v) {
    if (!v.is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string", describe_value(v)));
    return v.get<std::string>();
}

std::expected<bool, std::string> as_bool(const Json& v) {
    if (!v.is_boolean())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a boolean", describe_value(v)));
    return v.get<bool>();
}

}  // namespace

std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            // Written through to_compact so that quotes and control characters come out escaped
            // and invalid UTF-8 cannot make the error text itself throw.
            return fmt::format("string {}", to_compact(value));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::expected<std::int64_t, std::string> as_i64(const Json& v) {
    // is_number_integer() is true for unsigned values as well, so they are excluded here and
    // range-checked below; otherwise a large one would turn negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 passes and 9223372036854775808 is refused, which keeps the cast
        // below exact.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(fmt::format("invalid type: {}, expected i64", describe_value(v)));
}

std::expected<std::uint64_t, std::string> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The parser stores non-negative literals as unsigned, so a parsed value that gets here is
    // negative. A Json built from a signed C++ integer may be non-negative and is accepted.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64", describe_value(v)));
}

std::expected<std::string, std::string> as_path(const Json& value) {
    auto path = as_string(value);
    // When as_string has already failed, its error is returned unchanged.
    if (path && path->find('\0') != std::string::npos) {
        return std::unexpected(fmt::format("invalid value: {}, expected a path without NUL bytes",
                                           describe_value(value)));
    }
    return path;
}

std::expected<std::string, std::string> get_path(const Json& object, std::string_view key) {
    return read_required<std::string>(object, key, as_path);
}

// On failure the half-built document is dropped with the builder and only the message comes back.
// result() gives a reference, so the explicit move is what avoids copying the whole tree.
std::expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options) {
    StrictBuilder builder(options);
    const bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return std::unexpected(builder.error().empty() ? std::string("invalid JSON")
                                                       : builder.error());
    }
    return std::move(builder.result());
}

// Events are delivered while the text is still being read, so handlers may have seen many values
// before a later error is found. A caller must treat what it gathered as provisional until this
// returns success.
std::expected<void, std::string> read_strict(std::string_view text, StrictEvents& events,
                                             std::size_t max_depth) {
    StrictStream stream(events, max_depth);
    const bool ok =
        Json::sax_parse(text.begin(), text.end(), &stream, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return {};
    // A handler's own text comes first. A handler that answers false without calling fail() leaves
    // both texts empty and yields "invalid JSON".
    if (!events.failure().empty()) return std::unexpected(events.failure());
    return std::unexpected(stream.error().empty() ? std::string("invalid JSON") : stream.error());
}

std::expected<std::string, std::string> get_string(const Json& object, std::string_view key) {
    return read_required<std::string>(object, key, as_string);
}
std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key) {
    return read_required<std::int64_t>(object, key, as_i64);
}
std::expected<std::uint64_t, std::string> get_u64(const Json& object, std::string_view key) {
    return read_required<std::uint64_t>(object, key, as_u64);
}
std::expected<bool, std::string> get_bool(const Json& object, std::string_view key) {
    return read_required<bool>(object, key, as_bool);
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key,
                                                                       bool null_is_absent) {
    return read_optional<std::string>(object, key, null_is_absent, as_string);
}
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key,
                                                                     bool null_is_absent) {
    return read_optional<std::int64_t>(object, key, null_is_absent, as_i64);
}
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object,
                                                                      std::string_view key,
                                                                      bool null_is_absent) {
    return read_optional<std::uint64_t>(object, key, null_is_absent, as_u64);
}
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object,
                                                              std::string_view key,
                                                              bool null_is_absent) {
    return read_optional<bool>(object, key, null_is_absent, as_bool);
}

// The indent of -1 puts everything on one line. The replace handler writes U+FFFD for invalid
// UTF-8, where nlohmann's default would throw.
std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tw::common::json
