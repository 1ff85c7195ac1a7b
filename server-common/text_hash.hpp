// A hash of text that lets an unordered container keyed by std::string be
// searched with a std::string_view, without building a string for the key.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tw::common {

// Use with std::equal_to<> as the key comparison.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace tw::common
