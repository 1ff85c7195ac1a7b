// A small streaming JSON writer: appends compact JSON text to a string as the
// values come, without building a document first. Used where one answer holds
// many records of a fixed shape (the file listing of a space).
//
// The text equals, byte for byte, what json::to_compact writes for the same
// values: no blanks, strings escaped as nlohmann writes them (", \ and the
// control characters; \b \f \n \r \t by name, others as \u00xx), UTF-8 kept
// as is, and invalid UTF-8 replaced the way to_compact replaces it.
//
// The caller writes a well-formed sequence (a key before each member value,
// matched begin/end); the writer only places the commas and colons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::common::json {

// The bytes JsonWriter::string appends for `value`, its quotes included;
// 0 when `value` is not valid UTF-8 (the writer replaces such sequences, and
// the length is then only known by writing it).
std::size_t string_size(std::string_view value);

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_array();
    void end_array();
    void begin_object();
    void end_object();
    // The name of the next member of the current object.
    void key(std::string_view name);
    void string(std::string_view value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void boolean(bool value);

  private:
    void separate();
    void append_string(std::string_view value);
    template <class Number>
    void append_number(Number value);

    std::string& out_;
    // One entry per open array or object: whether it has a value yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

}  // namespace tw::common::json
