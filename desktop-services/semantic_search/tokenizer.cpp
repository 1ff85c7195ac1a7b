/*
 * Turns text into the token ids of a unigram vocabulary model, driven by a JSON definition.
 * Tokenizer::parse fills one Tables object through five readers that refuse any component, option
 * or value they cannot handle, and after that the tables are only read. Tokenizing repairs invalid
 * UTF-8, cuts the text at added tokens, and sends each stretch between them through the normaliser
 * steps, the word split and a best-path search over a byte trie. Results leave in text order
 * through a TokenSink, as pieces with ids for tokenize or bare ids for encode. Encode then deals
 * the ids into windows of bounded length, each wrapped in the template's special tokens.
 */
#include "desktop-services/semantic_search/tokenizer.hpp"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "desktop-services/file_io.hpp"
#include "server-common/crypto.hpp"
#include "server-common/strict_json.hpp"
#include "server-common/unicode.hpp"

namespace tw::desktop::semantic_search {

namespace {

using common::json::Json;
using Error = std::unexpected<std::string>;

// Returns the error wrapper itself, so a reader with any expected result type can return it
// directly. Used for definitions that are malformed or out of range; unsupported() is for
// well-formed ones that ask for behaviour not implemented here.
Error invalid(std::string_view what) {
    return Error(fmt::format("Invalid tokenizer definition: {}", what));
}
Error unsupported(std::string_view what) {
    return Error(fmt::format("Unsupported tokenizer: {}", what));
}

// Length of a UTF-8 character judged from its first byte alone: 0x41 gives 1, 0xC3 gives 2, 0xE2
// gives 3, 0xF0 gives 4. The byte must be a lead byte, since a continuation byte would be reported
// as 2. The callers clamp the result to the bytes that remain.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// ---------------------------------------------------------------------------
// The precompiled character map: a darts-clone double array over the UTF-8
// bytes of the source strings, followed by the NUL-separated replacements.
// Every node the walk can reach is checked when the map is read, so the walk
// itself never leaves the array.
class CharsMap {
  public:
    // Layout of the blob: a 4-byte little-endian trie size, that many bytes of 32-bit
    // little-endian units, then the replacement strings up to the end. The order of the checks
    // matters: the trie can be judged only once the strings are loaded, and shortest_prefix may
    // run only once the trie has been judged.
    static std::expected<CharsMap, std::string> parse(std::string_view blob) {
        if (blob.size() < 4) return invalid("precompiled character map is truncated");
        std::uint32_t trie_bytes = 0;
        // Reads from the highest byte down, so the result does not depend on the machine's byte
        // order: the bytes 00 04 00 00 give 0x400, which is 1024 bytes or 256 units.
        for (int i = 3; i >= 0; --i) {
            trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
        }
        // A size of zero is refused because the walk starts by reading units_[0]. The comparison
        // with blob.size() - 4 cannot wrap, as shorter blobs have already been turned away.
        if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4 || trie_bytes == 0) {
            return invalid("precompiled character map has a malformed trie size");
        }
        CharsMap map;
        map.units_.resize(trie_bytes / 4);
        for (std::size_t i = 0; i < map.units_.size(); ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + 4 + 4 * i);
            // Assembled byte by byte because the data in the blob need not be aligned for 32-bit
            // reads and its byte order is fixed.
            map.units_[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                            std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        }
        map.normalized_ = std::string(blob.substr(4 + trie_bytes));
        if (!common::unicode::is_valid_utf8(map.normalized_)) {
            return invalid("precompiled character map holds replacements that are not UTF-8");
        }
        // Must precede the ASCII table below, which already calls shortest_prefix, and that
        // indexes the array without bounds checks.
        if (auto checked = map.check_trie(); !checked) return Error(checked.error());
        // Answers every one-byte lookup in advance, so that plain ASCII text needs no trie walk at
        // all. Byte 0 is left without a rule because the walk treats it as the end of its input.
        for (unsigned c = 1; c < 0x80; ++c) {
            const char byte = static_cast<char>(c);
            map.ascii_[c] = map.shortest_prefix(std::string_view(&byte, 1));
        }
        return map;
    }

    // The replacement of the shortest source string that begins `chunk`, or
    // nullopt when none does. The replacement stands for the whole chunk.
    std::optional<std::string_view> shortest_prefix(std::string_view chunk) const {
        // A node is a position in the array and its child by byte c sits at position XOR c. The
        // slot there must carry c as its label, otherwise it belongs to another node or is empty.
        // The slot's offset then leads to the child node, whose own position (byte 0) holds the
        // replacement's start if the leaf flag is set.
        std::size_t pos = offset(units_[0]);
        for (const char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == 0) break;
            pos ^= c;
            const std::uint32_t unit = units_[pos];
            if (label(unit) != c) return std::nullopt;
            pos ^= offset(unit);
            // Stops at the first leaf, so a longer source string sharing this beginning is not
            // considered. With rules for "a" and "ab", the chunk "ab" gets the rule for "a".
            if (has_leaf(unit)) return replacement(value(units_[pos]));
        }
        return std::nullopt;
    }

    // Precomputed shortest_prefix for a single byte. The index is not checked, so c must be below
    // 0x80.
    std::optional<std::string_view> ascii(unsigned char c) const { return ascii_[c]; }

  private:
    // The upper 22 bits are the offset, and bit 9 says it is stored divided by 256. The mask and
    // shift turn that bit into a shift count of 8 or 0: with it set, a stored 3 becomes 768.
    static std::size_t offset(std::uint32_t unit) {
        return std::size_t{unit >> 10} << ((unit & (1u << 9)) >> 6);
    }
    // Bit 31 stays in the label, so a slot that holds a value (top bit set) can never compare
    // equal to a byte.
    static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
    static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
    static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }

    // Replacements are addressed by their start and run to the next NUL, or to the end of the
    // strings for the last one. The view points into normalized_ and copies nothing.
    std::string_view replacement(std::size_t start) const {
        const std::string_view rest = std::string_view(normalized_).substr(start);
        return rest.substr(0, rest.find('\0'));
    }

    // Walks every node reachable from the root. A node's 256 child slots
    // (position XOR byte) must lie in the array, and a leaf's replacement
    // must start on a character inside the replacement strings.
    std::expected<void, std::string> check_trie() const {
        const std::size_t size = units_.size();
        // Nodes can be shared or form a cycle in a malformed array; marking them when they are
        // queued keeps the check finite and visits each one a bounded number of times.
        std::vector<bool> seen(size, false);
        std::vector<std::size_t> pending{offset(units_[0])};
        while (!pending.empty()) {
            const std::size_t node = pending.back();
            pending.pop_back();
            // XOR with a byte changes only the low 8 bits, so a node's slots fill one aligned
            // block of 256 whose last index is node | 0xFF. Node 0x1234 uses 0x1200 to 0x12FF and
            // needs at least 0x1300 units.
            if ((node | 0xFF) >= size)
                return invalid("precompiled character map: node outside the trie");
            // Starts at 1 because shortest_prefix stops at a zero byte and never follows that slot
            // as a child.
            for (std::size_t c = 1; c < 256; ++c) {
                const std::uint32_t unit = units_[node ^ c];
                if (label(unit) != c) continue;
                const std::size_t child = (node ^ c) ^ offset(unit);
                if ((child | 0xFF) >= size) {
                    return invalid("precompiled character map: node outside the trie");
                }
                if (has_leaf(unit)) {
                    // The child was found to be inside the array just above, so its value can be
                    // read. A start that is not a continuation byte, together with the cut at a
                    // NUL, means each replacement is whole UTF-8 characters, and so the normalised
                    // text stays valid UTF-8.
                    const std::size_t start = value(units_[child]);
                    if (start >= normalized_.size() ||
                        (static_cast<unsigned char>(normalized_[start]) & 0xC0) == 0x80) {
                        return invalid(
                            "precompiled character map: replacement outside the strings");
                    }
                }
                if (!seen[child]) {
                    seen[child] = true;
                    pending.push_back(child);
                }
            }
        }
        return {};
    }

    std::vector<std::uint32_t> units_;
    std::string normalized_;
    std::array<std::optional<std::string_view>, 128> ascii_{};
};

// Extended grapheme clusters of one text, through ICU. ASCII next to ASCII is
// always a boundary (but for CR LF), so ICU is only asked elsewhere.
class Graphemes {
  public:
    explicit Graphemes(std::string_view text) : text_(text) {}

    // The end of the cluster that starts at `start`.
    std::size_t end_of(std::size_t start) {
        // `start` must be below the text's size and lie on a cluster boundary, as it does when the
        // caller feeds back each result.
        const auto c = static_cast<unsigned char>(text_[start]);
        if (c < 0x80) {
            if (start + 1 == text_.size()) return start + 1;
            const auto next = static_cast<unsigned char>(text_[start + 1]);
            // ASCII followed by a non-ASCII byte is left to ICU, because the next character may be
            // a combining mark that joins it: "e" plus U+0301 is one cluster of 3 bytes.
            if (next < 0x80 && !(c == '\r' && next == '\n')) return start + 1;
        }
        // Opened on first need, so a text of ASCII alone never touches ICU.
        if (!iterator_) open();
        const std::int32_t end = iterator_ ? iterator_->following(static_cast<std::int32_t>(start))
                                           : icu::BreakIterator::DONE;
        // Without an iterator, or when it reports no later boundary, the step is one code point.
        // The result is always greater than `start`, which is what lets the caller's loop finish.
        if (end == icu::BreakIterator::DONE || static_cast<std::size_t>(end) <= start) {
            return std::min(text_.size(), start + utf8_length(c));
        }
        return static_cast<std::size_t>(end);
    }

    ~Graphemes() {
        if (text_open_) utext_close(&utext_);
    }
    // A copy would share the UText's resources and close them a second time in its destructor.
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

  private:
    // ICU counts positions in 32 bits; a longer text is walked code point by
    // code point.
    void open() {
        if (text_.size() > static_cast<std::size_t>(INT32_MAX)) return;
        UErrorCode status = U_ZERO_ERROR;
        // One iterator per thread is built and then re-aimed at each new text, as building one is
        // costly. Since it is shared, two Graphemes objects on the same thread must not be walked
        // in turn: opening the second moves the iterator away from the first.
        thread_local std::unique_ptr<icu::BreakIterator> prototype(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (!prototype) return;
        utext_openUTF8(&utext_, text_.data(), static_cast<std::int64_t>(text_.size()), &status);
        if (U_FAILURE(status)) return;
        // Set as soon as the UText is open, before setText can fail, so that the destructor closes
        // it on that path too.
        text_open_ = true;
        prototype->setText(&utext_, status);
        if (U_FAILURE(status)) return;
        // Assigned only after every step has succeeded; until then end_of falls back to code
        // points. The pointer is borrowed, as the thread's prototype owns the iterator.
        iterator_ = prototype.get();
    }

    std::string_view text_;
    UText utext_ = UTEXT_INITIALIZER;
    bool text_open_ = false;
    icu::BreakIterator* iterator_ = nullptr;
};

// ---------------------------------------------------------------------------
// Normaliser steps.
struct Precompiled {
    CharsMap map;
};
// Trims white space, as Unicode defines it, from the chosen ends of the whole segment.
struct Strip {
    bool left = false;
    bool right = false;
};
struct Replace {
    std::string pattern;  // literal; empty for runs of two or more spaces
    std::string content;
};
using NormalizerStep = std::variant<Precompiled, Strip, Replace>;

// Cluster by cluster: a cluster under 6 bytes is looked up whole, a longer one
// (or one without a rule) code point by code point.
void apply(const CharsMap& map, std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    Graphemes graphemes(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        const std::size_t end = graphemes.end_of(pos);
        // CR LF comes back as a cluster of two bytes, so it skips this shortcut and is looked up
        // as a pair.
        if (end == pos + 1 && c < 0x80) {
            const auto mapped = c == 0 ? std::nullopt : map.ascii(c);
            if (mapped) {
                out += *mapped;
            } else {
                out += static_cast<char>(c);
            }
            pos = end;
            continue;
        }
        const std::string_view cluster = text.substr(pos, end - pos);
        std::optional<std::string_view> whole;
        // A match on the cluster's first bytes replaces all of it, so the marks that follow are
        // dropped with it. With a rule for "e" alone, "e" plus U+0301 becomes just that rule's
        // replacement.
        if (cluster.size() < 6) whole = map.shortest_prefix(cluster);
        if (whole) {
            out += *whole;
        } else {
            for (std::size_t i = 0; i < cluster.size();) {
                // The clamp keeps the step inside the cluster if its last character were cut
                // short.
                const std::size_t n = std::min(cluster.size() - i,
                                               utf8_length(static_cast<unsigned char>(cluster[i])));
                const std::string_view point = cluster.substr(i, n);
                const auto mapped = map.shortest_prefix(point);
                out += mapped ? *mapped : point;
                i += n;
            }
        }
        pos = end;
    }
}

void apply(const Strip& strip, std::string& text) {
    std::string_view view = text;
    std::size_t begin = 0;
    std::size_t end = view.size();
    if (strip.left) {
        while (begin < end) {
            std::size_t next = begin;
            // next_code_point moves `next` past the character it reads, and `begin` takes over
            // that position only if the character was white space.
            if (!common::unicode::is_white_space(common::unicode::next_code_point(view, next)))
                break;
            begin = next;
        }
    }
    if (strip.right) {
        while (end > begin) {
            // Steps back over continuation bytes to the character's first byte, so white space of
            // several bytes, such as U+3000, is recognised and removed whole. The bound at `begin`
            // keeps an all-blank text from being trimmed past its start.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(view[start]) & 0xC0) == 0x80)
                --start;
            std::size_t next = start;
            if (!common::unicode::is_white_space(common::unicode::next_code_point(view, next)))
                break;
            end = start;
        }
    }
    // Builds a new string before assigning, as `view` still points into `text`.
    text = std::string(view.substr(begin, end - begin));
}

// `text` and `out` must be different strings, because `out` is cleared first. The inserted content
// is not scanned again, so a replacement containing its own pattern cannot loop.
void apply(const Replace& replace, const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    // An empty pattern marks the rule for runs of spaces: a run of two or more becomes one copy of
    // the content and a single space stays. With content "_", "a b   c" becomes "a b_c".
    if (replace.pattern.empty()) {
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != ' ') {
                out += text[i++];
                continue;
            }
            std::size_t run = i;
            while (run < text.size() && text[run] == ' ') ++run;
            if (run - i >= 2) {
                out += replace.content;
            } else {
                out += ' ';
            }
            i = run;
        }
        return;
    }
    for (std::size_t i = 0;;) {
        // Matches are taken from left to right without overlap: pattern "aa" in "aaa" replaces the
        // first two and keeps the last "a". The pattern is not empty here, so `i` advances after
        // each match.
        const std::size_t found = text.find(replace.pattern, i);
        out.append(text, i, found == std::string::npos ? std::string::npos : found - i);
        if (found == std::string::npos) return;
        out += replace.content;
        i = found + replace.pattern.size();
    }
}

// ---------------------------------------------------------------------------
// The vocabulary as a trie over the pieces' bytes: children of a node are
// contiguous and sorted by byte; the root's children are indexed directly.
class PieceTrie {
  public:
    static constexpr std::int32_t kNone = -1;

    explicit PieceTrie(const std::vector<std::string>& pieces) {
        std::vector<std::int32_t> order(pieces.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
        // Sorting brings pieces with a common prefix together, so every node covers one range of
        // `order`. Strings compare by unsigned byte, which is also the order child() needs for its
        // binary search. The stable sort keeps equal pieces in ascending id.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int32_t a, std::int32_t b) { return pieces[a] < pieces[b]; });
        struct Pending {
            std::uint32_t node;
            std::size_t lo, hi, depth;
        };
        nodes_.push_back({});
        labels_.push_back(0);
        std::vector<Pending> queue{{0, 0, order.size(), 0}};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            // Copied out of the queue on purpose: the push_back below can reallocate it. nodes_ is
            // indexed anew at each use for the same reason.
            auto [node, lo, hi, depth] = queue[q];
            // A repeated piece keeps its last id, as a lookup by text finds it.
            while (lo < hi && pieces[order[lo]].size() == depth) nodes_[node].id = order[lo++];
            // All children of this node are appended by the loop below before another node is
            // handled, so `first` and `count` are enough to find them. For "a", "ab", "b" the root
            // gets children a and b at 1 and 2, and then node 1 gets its child b at 3.
            nodes_[node].first = static_cast<std::uint32_t>(nodes_.size());
            for (std::size_t i = lo; i < hi;) {
                // Every piece left in the range is longer than `depth`: those that end here sort
                // first and were taken out above, so this index is valid.
                const char c = pieces[order[i]][depth];
                std::size_t j = i;
                while (j < hi && pieces[order[j]][depth] == c) ++j;
                nodes_.push_back({});
                labels_.push_back(static_cast<unsigned char>(c));
                ++nodes_[node].count;
                queue.push_back({static_cast<std::uint32_t>(nodes_.size() - 1), i, j, depth + 1});
                i = j;
            }
        }
        root_.fill(0);
        // Slots without a child keep 0. That value is free to mean "none" because node 0 is the
        // root, which is nobody's child.
        for (std::uint32_t i = 0; i < nodes_[0].count; ++i) {
            root_[labels_[nodes_[0].first + i]] = nodes_[0].first + i;
        }
    }

    // The child of `node` by byte `c`, or 0 when there is none.
    std::uint32_t child(std::uint32_t node, unsigned char c) const {
        if (node == 0) return root_[c];
        const Node& n = nodes_[node];
        const auto begin = labels_.begin() + n.first;
        const auto end = begin + n.count;
        // Searches the labels of this node's children only. labels_ runs parallel to nodes_, so
        // the position found is also the child's index.
        const auto it = std::lower_bound(begin, end, c);
        if (it == end || *it != c) return 0;
        return static_cast<std::uint32_t>(it - labels_.begin());
    }
    std::int32_t id(std::uint32_t node) const { return nodes_[node].id; }

    // Exact lookup of a whole text. A text that is merely the beginning of longer pieces gives
    // kNone, as its node carries no id. An empty text gives kNone even if the vocabulary has an
    // empty piece.
    std::int32_t find(std::string_view text) const {
        std::uint32_t node = 0;
        for (const char c : text) {
            node = child(node, static_cast<unsigned char>(c));
            if (node == 0) return kNone;
        }
        return text.empty() ? kNone : id(node);
    }

  private:
    struct Node {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::int32_t id = kNone;
    };
    std::vector<Node> nodes_;
    std::vector<unsigned char> labels_;
    std::array<std::uint32_t, 256> root_{};
};

// A literal string that is cut out of the input before normalisation and gets its own id. With
// lstrip or rstrip it also swallows the white space on that side.
struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool lstrip = false;
    bool rstrip = false;
};

// Whether a segment gets a leading replacement character: every segment, only the one that starts
// the input, or none.
enum class Prepend { Always, First, Never };

// Receives a text's tokens in order: pieces and ids for tokenize, ids alone
// for encode (which then builds no string per token).
struct TokenSink {
    std::vector<Token>* tokens = nullptr;
    std::vector<std::int64_t>* ids = nullptr;

    void add(std::string_view piece, std::int64_t id) const {
        if (tokens) {
            tokens->push_back({std::string(piece), id});
        } else {
            ids->push_back(id);
        }
    }
};

// ---------------------------------------------------------------------------
// Reading the definition.

std::expected<const Json*, std::string> member(const Json& object, std::string_view key,
                                               std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end()) return invalid(fmt::format("{} lacks \"{}\"", where, key));
    return &*it;
}

std::expected<std::string, std::string> type_of(const Json& component, std::string_view where) {
    if (!component.is_object()) return invalid(fmt::format("{} is not an object", where));
    auto type = common::json::get_string(component, "type");
    if (!type) return invalid(fmt::format("{}: {}", where, type.error()));
    return *type;
}

// A missing option takes the value of `absent`, while one that cannot be read as a boolean is an
// error and not silently defaulted.
std::expected<bool, std::string> flag(const Json& object, std::string_view key, bool absent,
                                      std::string_view where) {
    auto value = common::json::optional_bool(object, key);
    if (!value) return invalid(fmt::format("{}: {}", where, value.error()));
    return value->value_or(absent);
}

std::expected<NormalizerStep, std::string> read_normalizer_step(const Json& step) {
    auto type = type_of(step, "normalizer");
    if (!type) return Error(type.error());
    if (*type == "Precompiled") {
        auto text = common::json::get_string(step, "precompiled_charsmap");
        if (!text) return invalid(fmt::format("Precompiled normalizer: {}", text.error()));
        auto blob = common::crypto::base64_decode(*text);
        if (!blob) return invalid(fmt::format("precompiled character map: {}", blob.error()));
        auto map = CharsMap::parse(*blob);
        if (!map) return Error(map.error());
        return Precompiled{std::move(*map)};
    }
    if (*type == "Strip") {
        auto left = flag(step, "strip_left", false, "Strip normalizer");
        if (!left) return Error(left.error());
        auto right = flag(step, "strip_right", false, "Strip normalizer");
        if (!right) return Error(right.error());
        return Strip{*left, *right};
    }
    if (*type == "Replace") {
        auto pattern = member(step, "pattern", "Replace normalizer");
        if (!pattern) return Error(pattern.error());
        auto content = common::json::get_string(step, "content");
        if (!content) return invalid(fmt::format("Replace normalizer: {}", content.error()));
        if (!(*pattern)->is_object() || (*pattern)->size() != 1) {
            return invalid("Replace normalizer: pattern is not {\"String\"} or {\"Regex\"}");
        }
        if (auto literal = common::json::optional_string(**pattern, "String");
            literal && *literal) {
            // An empty literal is refused because Replace uses the empty pattern to mean runs of
            // spaces, and because a search for it would never advance.
            if ((*literal)->empty()) return invalid("Replace normalizer: empty pattern");
            return Replace{std::move(**literal), std::move(*content)};
        }
        auto regex = common::json::optional_string(**pattern, "Regex");
        // The one regular expression accepted, matched by its exact spelling and carried out by
        // hand in apply. An equivalent such as "  +" is reported as unsupported.
        if (regex && *regex && **regex == " {2,}") return Replace{"", std::move(*content)};
        if (regex && *regex) {
            return unsupported(fmt::format("Replace pattern /{}/", **regex));
        }
        return invalid("Replace normalizer: pattern is not {\"String\"} or {\"Regex\"}");
    }
    return unsupported(fmt::format("normalizer type \"{}\"", *type));
}

}  // namespace

struct Tokenizer::Tables {
    std::vector<AddedToken> added;
    // Marks the first bytes of all added tokens, so that tokenize compares the whole list only at
    // positions where a match is possible.
    std::array<bool, 256> added_first_byte{};
    // Applied in the order of the definition; each step sees the output of the one before.
    std::vector<NormalizerStep> normalizer;
    std::string replacement;  // the Metaspace character, "▁"
    Prepend prepend = Prepend::Always;
    bool split = true;
    // The position in this list is the token id, and `scores` runs parallel to it.
    std::vector<std::string> pieces;
    std::vector<double> scores;
    // Optional only because PieceTrie has no default state; read_model fills it, and tokenize_word
    // relies on it being there.
    std::optional<PieceTrie> trie;
    std::int64_t unk_id = 0;
    // Score for crossing one unknown character: the lowest vocabulary score minus 10. If the
    // lowest is -14.5, this is -24.5.
    double unk_score = 0;
    std::vector<std::int64_t> prefix;  // the template's ids before and after $A
    std::vector<std::int64_t> suffix;

    std::expected<void, std::string> read_added(const Json& root);
    std::expected<void, std::string> read_normalizer(const Json& root);
    std::expected<void, std::string> read_pre_tokenizer(const Json& root);
    std::expected<void, std::string> read_model(const Json& root);
    std::expected<void, std::string> read_post_processor(const Json& root);

    void tokenize(std::string_view input, const TokenSink& out) const;
    void tokenize_segment(std::string_view segment, bool at_start, const TokenSink& out) const;
    void tokenize_word(std::string_view word, const TokenSink& out) const;
};

std::expected<void, std::string> Tokenizer::Tables::read_added(const Json& root) {
    auto list = member(root, "added_tokens", "the definition");
    if (!list) return Error(list.error());
    if (!(*list)->is_array()) return invalid("added_tokens is not a list");
    for (const Json& token : **list) {
        if (!token.is_object()) return invalid("an added token is not an object");
        auto content = common::json::get_string(token, "content");
        if (!content) return invalid(fmt::format("added token: {}", content.error()));
        auto id = common::json::get_u64(token, "id");
        if (!id) return invalid(fmt::format("added token: {}", id.error()));
        // The default is true, so an added token without an explicit "normalized": false ends up
        // in the unsupported branch below.
        auto normalized = flag(token, "normalized", true, "added token");
        if (!normalized) return Error(normalized.error());
        auto single_word = flag(token, "single_word", false, "added token");
        if (!single_word) return Error(single_word.error());
        auto lstrip = flag(token, "lstrip", false, "added token");
        if (!lstrip) return Error(lstrip.error());
        auto rstrip = flag(token, "rstrip", false, "added token");
        if (!rstrip) return Error(rstrip.error());
        // Has to come before the first byte is read below. An empty token would also match
        // everywhere and never move the scan forward.
        if (content->empty()) return invalid("an added token is empty");
        if (*normalized) {
            return unsupported(
                fmt::format("added token \"{}\" matched after normalisation", *content));
        }
        if (*single_word)
            return unsupported(fmt::format("single-word added token \"{}\"", *content));
        if (*id > static_cast<std::uint64_t>(INT32_MAX))
            return invalid("added token id out of range");
        added_first_byte[static_cast<unsigned char>((*content)[0])] = true;
        added.push_back({std::move(*content), static_cast<std::int64_t>(*id), *lstrip, *rstrip});
    }
    return {};
}

// Accepts a single step or a flat "Sequence" of steps. A Sequence inside a Sequence is refused, as
// read_normalizer_step does not know that type.
std::expected<void, std::string> Tokenizer::Tables::read_normalizer(const Json& root) {
    auto node = member(root, "normalizer", "the definition");
    if (!node) return Error(node.error());
    auto type = type_of(**node, "normalizer");
    if (!type) return Error(type.error());
    if (*type != "Sequence") {
        auto step = read_normalizer_step(**node);
        if (!step) return Error(step.error());
        normalizer.push_back(std::move(*step));
        return {};
    }
    auto steps = member(**node, "normalizers", "Sequence normalizer");
    if (!steps) return Error(steps.error());
    if (!(*steps)->is_array()) return invalid("Sequence normalizer: normalizers is not a list");
    for (const Json& step : **steps) {
        auto read = read_normalizer_step(step);
        if (!read) return Error(read.error());
        normalizer.push_back(std::move(*read));
    }
    return {};
}

std::expected<void, std::string> Tokenizer::Tables::read_pre_tokenizer(const Json& root) {
    auto node = member(root, "pre_tokenizer", "the definition");
    if (!node) return Error(node.error());
    auto type = type_of(**node, "pre_tokenizer");
    if (!type) return Error(type.error());
    if (*type != "Metaspace") return unsupported(fmt::format("pre_tokenizer type \"{}\"", *type));
    auto rep = common::json::get_string(**node, "replacement");
    if (!rep) return invalid(fmt::format("Metaspace: {}", rep.error()));
    std::size_t after = 0;
    // The comma expression decodes one character, which moves `after`, and then checks that this
    // used up the whole string. The tests before it must stay first, since decoding needs a
    // non-empty, valid string.
    if (rep->empty() || !common::unicode::is_valid_utf8(*rep) ||
        (common::unicode::next_code_point(*rep, after), after != rep->size())) {
        return invalid("Metaspace: replacement is not one character");
    }
    replacement = std::move(*rep);
    auto add_prefix = common::json::optional_bool(**node, "add_prefix_space");
    if (!add_prefix) return invalid(fmt::format("Metaspace: {}", add_prefix.error()));
    auto scheme = common::json::optional_string(**node, "prepend_scheme");
    if (!scheme) return invalid(fmt::format("Metaspace: {}", scheme.error()));
    // An explicit prepend_scheme decides alone; add_prefix_space counts only when there is no
    // scheme. With neither given, the replacement is always prepended.
    if (*scheme) {
        if (**scheme == "always") {
            prepend = Prepend::Always;
        } else if (**scheme == "first") {
            prepend = Prepend::First;
        } else if (**scheme == "never") {
            prepend = Prepend::Never;
        } else {
            return invalid(fmt::format("Metaspace: unknown prepend_scheme \"{}\"", **scheme));
        }
    } else {
        prepend = add_prefix->value_or(true) ? Prepend::Always : Prepend::Never;
    }
    auto split_flag = flag(**node, "split", true, "Metaspace");
    if (!split_flag) return Error(split_flag.error());
    split = *split_flag;
    return {};
}

std::expected<void, std::string> Tokenizer::Tables::read_model(const Json& root) {
    auto node = member(root, "model", "the definition");
    if (!node) return Error(node.error());
    auto type = type_of(**node, "model");
    if (!type) return Error(type.error());
    if (*type != "Unigram") return unsupported(fmt::format("model type \"{}\"", *type));
    auto byte_fallback = flag(**node, "byte_fallback", false, "Unigram model");
    if (!byte_fallback) return Error(byte_fallback.error());
    if (*byte_fallback) return unsupported("Unigram model with byte fallback");
    auto vocab = member(**node, "vocab", "Unigram model");
    if (!vocab) return Error(vocab.error());
    if (!(*vocab)->is_array() || (*vocab)->empty())
        return invalid("Unigram vocab is not a list of pieces");
    // PieceTrie stores ids as 32-bit signed integers and uses -1 for "none".
    if ((*vocab)->size() > static_cast<std::size_t>(INT32_MAX))
        return invalid("Unigram vocab too large");
    pieces.reserve((*vocab)->size());
    scores.reserve((*vocab)->size());
    double min_score = 0;
    for (const Json& entry : **vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
            !entry[1].is_number()) {
            return invalid("Unigram vocab entry is not [piece, score]");
        }
        const double score = entry[1].get<double>();
        // An infinite or NaN score would upset the comparisons between paths in tokenize_word and
        // the minimum taken below.
        if (!std::isfinite(score)) return invalid("Unigram vocab score is not finite");
        // Seeded with the first score rather than the initial 0, which would otherwise win over a
        // vocabulary whose scores are all positive.
        min_score = pieces.empty() ? score : std::min(min_score, score);
        pieces.push_back(entry[0].get<std::string>());
        scores.push_back(score);
    }
    auto unk = common::json::get_u64(**node, "unk_id");
    if (!unk) return invalid(fmt::format("Unigram model: {}", unk.error()));
    // Also ensures that unk_id can be used as an index into `pieces`.
    if (*unk >= pieces.size()) return invalid("Unigram unk_id is outside the vocab");
    unk_id = static_cast<std::int64_t>(*unk);
    // An unknown character costs less than any piece would, so a known
    // segmentation always wins over one through it.
    unk_score = min_score - 10.0;
    trie.emplace(pieces);
    return {};
}

std::expected<void, std::string> Tokenizer::Tables::read_post_processor(const Json& root) {
    auto node = member(root, "post_processor", "the definition");
    if (!node) return Error(node.error());
    auto type = type_of(**node, "post_processor");
    if (!type) return Error(type.error());
    if (*type != "TemplateProcessing") {
        return unsupported(fmt::format("post_processor type \"{}\"", *type));
    }
    auto single = member(**node, "single", "TemplateProcessing");
    if (!single) return Error(single.error());
    auto specials = member(**node, "special_tokens", "TemplateProcessing");
    if (!specials) return Error(specials.error());
    if (!(*single)->is_array() || !(*specials)->is_object()) {
        return invalid("TemplateProcessing: malformed single template or special_tokens");
    }
    // Before $A is seen, ids go to `prefix`, afterwards to `suffix`. A template of one special
    // token, $A and another therefore fills both. A special token may stand for several ids, which
    // keep their order.
    bool seen_sequence = false;
    for (const Json& item : **single) {
        if (!item.is_object() || item.size() != 1 || !item.begin().value().is_object()) {
            return invalid("TemplateProcessing: malformed template item");
        }
        const Json& body = item.begin().value();
        auto name = common::json::get_string(body, "id");
        if (!name) return invalid(fmt::format("TemplateProcessing: {}", name.error()));
        if (item.begin().key() == "Sequence") {
            if (*name != "A" || seen_sequence) {
                return unsupported("single template other than one $A with special tokens");
            }
            seen_sequence = true;
            continue;
        }
        if (item.begin().key() != "SpecialToken")
            return invalid("TemplateProcessing: malformed template item");
        const auto special = (*specials)->find(*name);
        if (special == (*specials)->end() || !special->is_object()) {
            return invalid(
                fmt::format("TemplateProcessing: special token \"{}\" is not defined", *name));
        }
        auto ids = member(*special, "ids", "TemplateProcessing special token");
        if (!ids) return Error(ids.error());
        if (!(*ids)->is_array())
            return invalid("TemplateProcessing: special token ids is not a list");
        for (const Json& id : **ids) {
            auto value = common::json::as_u64(id);
            if (!value || *value > static_cast<std::uint64_t>(INT32_MAX)) {
                return invalid("TemplateProcessing: special token id out of range");
            }
            (seen_sequence ? suffix : prefix).push_back(static_cast<std::int64_t>(*value));
        }
    }
    if (!seen_sequence) return unsupported("single template other than one $A with special tokens");
    // Leaves room for at least one text token per window. Without this, the subtraction in encode
    // could wrap, or its loop would stop advancing.
    if (prefix.size() + suffix.size() >= kMaxWindowTokens) {
        return invalid("TemplateProcessing: the special tokens fill the whole window");
    }
    return {};
}

// One stretch of text between added tokens: normalise, pre-tokenise, then
// the unigram model word by word.
void Tokenizer::Tables::tokenize_segment(std::string_view segment, bool at_start,
                                         const TokenSink& out) const {
    std::string text(segment);
    // `text` holds the current state and `scratch` takes the output of steps that cannot work in
    // place. Swapping them reuses both buffers from step to step.
    std::string scratch;
    for (const NormalizerStep& step : normalizer) {
        if (const auto* pre = std::get_if<Precompiled>(&step)) {
            apply(pre->map, text, scratch);
            std::swap(text, scratch);
        } else if (const auto* strip = std::get_if<Strip>(&step)) {
            apply(*strip, text);
        } else {
            apply(std::get<Replace>(step), text, scratch);
            std::swap(text, scratch);
        }
    }
    // A segment that normalisation empties yields no token, not even a lone replacement character.
    // The test also makes text[0] below valid.
    if (text.empty()) return;

    scratch.clear();
    const bool prepend_here = prepend == Prepend::Always || (prepend == Prepend::First && at_start);
    // A leading space is about to become the replacement itself, so adding another would double
    // it: " hi" and "hi" both end up as "▁hi" when prepending is on.
    const bool starts_with_replacement = text.starts_with(replacement) || text[0] == ' ';
    if (prepend_here && !starts_with_replacement) scratch += replacement;
    for (const char c : text) {
        if (c == ' ') {
            scratch += replacement;
        } else {
            scratch += c;
        }
    }
    const std::string_view spaced = scratch;
    if (!split) {
        tokenize_word(spaced, out);
        return;
    }
    // Each replacement begins a word: "▁a▁▁b" is "▁a", "▁", "▁b".
    std::size_t start = 0;
    while (start < spaced.size()) {
        // The search starts one byte on, so that a replacement at `start` is not found again and
        // each word has at least one byte. Text before the first replacement forms a word of its
        // own: "a▁b" gives "a" and "▁b".
        std::size_t next = spaced.find(replacement, start + 1);
        if (next == std::string_view::npos) next = spaced.size();
        tokenize_word(spaced.substr(start, next - start), out);
        start = next;
    }
}

// Viterbi over the word's characters: the best-scoring path of vocabulary
// pieces, where a character without a single-character piece may be crossed
// as unknown. A node is replaced only by a strictly better score, so the
// first path found among equals is kept.
void Tokenizer::Tables::tokenize_word(std::string_view word, const TokenSink& out) const {
    struct Best {
        double score = 0;
        std::size_t start = 0;
        std::int64_t id = -1;
        bool reached = false;
    };
    // Indexed by byte position in the word: best[i] describes the best path that ends just before
    // byte i. Kept per thread so its memory is reused from word to word, while assign resets every
    // entry.
    thread_local std::vector<Best> best;
    best.assign(word.size() + 1, Best{});
    best[0].reached = true;
    // Moves from character to character. Each start has been reached by the time its turn comes,
    // because the character before it was crossed either by a piece of its own or as unknown. So
    // best[start].score can be read without a test.
    for (std::size_t start = 0; start < word.size();) {
        const std::size_t char_len =
            std::min(word.size() - start, utf8_length(static_cast<unsigned char>(word[start])));
        const double base = best[start].score;
        bool has_single = false;
        std::uint32_t node = 0;
        for (std::size_t end = start; end < word.size();) {
            node = trie->child(node, static_cast<unsigned char>(word[end]));
            // No piece continues with this byte, so no longer one can match from this start
            // either.
            if (node == 0) break;
            ++end;
            const std::int32_t id = trie->id(node);
            if (id == PieceTrie::kNone) continue;
            const double candidate = base + scores[static_cast<std::size_t>(id)];
            Best& target = best[end];
            if (!target.reached || candidate > target.score) {
                target = {candidate, start, id, true};
            }
            // Noted even if the piece lost to a better path, since it is the piece's existence
            // that rules out the unknown crossing.
            if (end - start == char_len) has_single = true;
        }
        if (!has_single) {
            const double candidate = base + unk_score;
            Best& target = best[start + char_len];
            if (!target.reached || candidate > target.score) {
                target = {candidate, start, unk_id, true};
            }
        }
        start += char_len;
    }
    // Back from the end; neighbouring unknowns become one token, whose id is
    // the vocabulary's for its text, if any, else the unknown id.
    struct Step {
        std::size_t start, end;
        std::int64_t id;
    };
    thread_local std::vector<Step> path;
    path.clear();
    // Each entry stores where its last piece began, so following `start` leads from the word's end
    // to 0. The steps are collected in reverse and sent out backwards below.
    for (std::size_t end = word.size(); end > 0; end = best[end].start) {
        const Best& node = best[end];
        // Runs of unknowns are joined here by moving the later step's start back: two unknown
        // characters at bytes 3 to 6 and 6 to 9 become one step from 3 to 9.
        if (node.id == unk_id && !path.empty() && path.back().id == unk_id &&
            path.back().start == end) {
            path.back().start = node.start;
        } else {
            path.push_back({node.start, end, node.id});
        }
    }
    for (auto step = path.rbegin(); step != path.rend(); ++step) {
        if (step->id != unk_id) {
            out.add(pieces[static_cast<std::size_t>(step->id)], step->id);
            continue;
        }
        const std::string_view text = word.substr(step->start, step->end - step->start);
        const std::int32_t id = trie->find(text);
        out.add(text, id == PieceTrie::kNone ? unk_id : id);
    }
}

// These members are defined here because destroying the unique_ptr needs the complete Tables type,
// which is known only in this source file. A moved-from Tokenizer holds no tables and may only be
// assigned to or destroyed.
Tokenizer::Tokenizer(std::unique_ptr<const Tables> tables) : tables_(std::move(tables)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::parse(std::string_view json) {
    auto root = common::json::parse_strict(json);
    if (!root) return invalid(root.error());
    if (!root->is_object()) return invalid("not a JSON object");
    auto tables = std::make_unique<Tables>();
    // Each reader fills its own part of the tables and depends on none of the others, so the order
    // decides only which error is reported first. The first failure ends the parse, and the partly
    // filled tables are discarded.
    for (auto read : {&Tables::read_added, &Tables::read_normalizer, &Tables::read_pre_tokenizer,
                      &Tables::read_model, &Tables::read_post_processor}) {
        if (auto done = ((*tables).*read)(*root); !done) return Error(done.error());
    }
    return Tokenizer(std::move(tables));
}

// Only a failure to read the file is reported with its path; errors in the definition come from
// parse without it.
std::expected<Tokenizer, std::string> Tokenizer::load(const std::filesystem::path& file) {
    auto bytes = file_io::read_whole(file);
    if (!bytes) return Error(fmt::format("{}: {}", file.string(), bytes.error().text));
    return parse(*bytes);
}

std::vector<Token> Tokenizer::tokenize(std::string_view text) const {
    std::vector<Token> tokens;
    // Rarely more than one token per two bytes; growing a long text's list
    // step by step would move every token several times.
    tokens.reserve(text.size() / 2 + 8);
    tables_->tokenize(text, TokenSink{.tokens = &tokens});
    return tokens;
}

void Tokenizer::Tables::tokenize(std::string_view input, const TokenSink& out) const {
    // Declared outside the branch because `input` may view it until the function ends.
    std::string repaired;
    if (!common::unicode::is_valid_utf8(input)) {
        repaired = common::unicode::to_valid_utf8_lossy(input);
        input = repaired;
    }
    const Tables& t = *this;
    // Added tokens are found leftmost first, the longest at one place; the
    // text between them is tokenised on its own.
    std::size_t segment_start = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const AddedToken* match = nullptr;
        // Quick test on one byte before the list is compared in full.
        if (t.added_first_byte[static_cast<unsigned char>(input[pos])]) {
            for (const AddedToken& token : t.added) {
                if (input.substr(pos).starts_with(token.content) &&
                    (!match || token.content.size() > match->content.size())) {
                    match = &token;
                }
            }
        }
        if (!match) {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        std::size_t stop = pos + match->content.size();
        if (match->lstrip) {
            // White space is taken back no further than the end of the previous added token, so no
            // part of the input is used twice.
            while (start > segment_start) {
                std::size_t back = start - 1;
                while (back > segment_start &&
                       (static_cast<unsigned char>(input[back]) & 0xC0) == 0x80)
                    --back;
                std::size_t next = back;
                if (!common::unicode::is_white_space(common::unicode::next_code_point(input, next)))
                    break;
                start = back;
            }
        }
        if (match->rstrip) {
            while (stop < input.size()) {
                std::size_t next = stop;
                if (!common::unicode::is_white_space(common::unicode::next_code_point(input, next)))
                    break;
                stop = next;
            }
        }
        // Nothing is sent for an empty stretch, as between two adjacent added tokens. The flag is
        // true only for a stretch that begins at the input's first byte, which is what
        // Prepend::First depends on.
        if (segment_start < start) {
            t.tokenize_segment(input.substr(segment_start, start - segment_start),
                               segment_start == 0, out);
        }
        // The piece is the token's own content; white space swallowed on either side is not part
        // of it.
        out.add(match->content, match->id);
        segment_start = stop;
        pos = pos + match->content.size();
        pos = std::max(pos, stop);
    }
    if (segment_start < input.size()) {
        t.tokenize_segment(input.substr(segment_start), segment_start == 0, out);
    }
}

// Consecutive windows do not overlap, and no token is dropped. If the limit were 10 with one id
// before and one after the text, 20 tokens would give windows holding 8, 8 and 4 of them, 10, 10
// and 6 ids long.
std::vector<Window> Tokenizer::encode(std::string_view text) const {
    const Tables& t = *tables_;
    std::vector<std::int64_t> tokens;
    tokens.reserve(text.size() / 2 + 8);
    t.tokenize(text, TokenSink{.ids = &tokens});
    // Cannot wrap and is at least 1, since read_post_processor refuses templates that fill the
    // window.
    const std::size_t content = kMaxWindowTokens - t.prefix.size() - t.suffix.size();
    std::vector<Window> windows;
    std::size_t next = 0;
    // The body runs once even without tokens, so an empty text still gives one window made of the
    // special tokens alone.
    do {
        const std::size_t count = std::min(content, tokens.size() - next);
        Window& window = windows.emplace_back();
        window.reserve(count + t.prefix.size() + t.suffix.size());
        window.insert(window.end(), t.prefix.begin(), t.prefix.end());
        window.insert(window.end(), tokens.begin() + static_cast<std::ptrdiff_t>(next),
                      tokens.begin() + static_cast<std::ptrdiff_t>(next + count));
        window.insert(window.end(), t.suffix.begin(), t.suffix.end());
        next += count;
    } while (next < tokens.size());
    return windows;
}

}  // namespace tw::desktop::semantic_search
