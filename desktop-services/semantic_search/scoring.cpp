#include "desktop-services/semantic_search/scoring.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "server-common/unicode.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// This file is compiled without floating-point contraction (see
// desktop-services/CMakeLists.txt): a product and the sum it joins are
// rounded one after the other, never fused.

namespace tw::desktop::semantic_search {

namespace {

constexpr float kRankOffset = 60.0f;
constexpr float kTermSaturation = 1.2f;
constexpr float kInsideWordPart = 0.5f;
constexpr float kLengthScale = 600.0f;
constexpr float kNearBest = -0.04f;
constexpr float kVectorFloor = 0.79f;
constexpr float kRelatedFloor = 0.85f;

// A candidate with a score: its number in the candidate list and the page and
// passage it stands for (the page name is the index's own key, so equal
// pointers mean the same page).
struct Hit {
    float score;
    std::size_t number;
    const std::string* page;
    const Chunk* chunk;
};

// Best first in IEEE total order (-0 below +0; scores here are never NaN),
// ties by ascending candidate number.
bool ranks_before(const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (std::signbit(a.score) != std::signbit(b.score)) return std::signbit(b.score);
    return a.number < b.number;
}

bool is_ascii_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Appends the full lowercase mapping of `text` one character at a time,
// which is the mapping of the whole text for every character but two: the
// capital sigma (final or not, by its neighbours) and the capital I with dot
// (two characters). Answers false, with `out` partly written, at either.
bool append_lower(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char byte = text[at];
        if (static_cast<unsigned char>(byte) < 0x80) {
            out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
            ++at;
            continue;
        }
        const char32_t c = common::unicode::next_code_point(text, at);
        if (c == U'\u03A3' || c == U'\u0130') return false;
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    return true;
}

// The passage document "{page} {heading} {text}", lowercased character by
// character; false when a character needs the whole text's mapping.
bool lower_document(std::string& out, std::string_view page, std::string_view heading,
                    std::string_view text) {
    if (!append_lower(out, page)) return false;
    out += ' ';
    if (!append_lower(out, heading)) return false;
    out += ' ';
    return append_lower(out, text);
}

// The word half: the distinct query words and, per passage, their parts.
class WordScorer {
  public:
    explicit WordScorer(std::string_view query) {
        for (std::string& word : index::terms(query)) {
            if (std::find(words_.begin(), words_.end(), word) == words_.end())
                words_.push_back(std::move(word));
        }
        counts_.resize(words_.size());
    }

    bool empty() const { return words_.empty(); }

    // The passage's word score, 0 when no query word is in it.
    float score(std::string_view page, std::string_view heading, std::string_view text) {
        std::fill(counts_.begin(), counts_.end(), 0u);
        std::size_t total = 0;
        document_.clear();
        if (lower_document(document_, page, heading, text)) {
            // The document is lowercased already, so its words are the runs
            // of word characters as they stand: the words `index::terms`
            // finds, without a string per word.
            const std::string_view doc = document_;
            std::size_t word_start = 0;
            for (std::size_t at = 0; at < doc.size();) {
                const std::size_t char_start = at;
                bool word_char;
                if (static_cast<unsigned char>(doc[at]) < 0x80) {
                    word_char = is_ascii_word_byte(doc[at]);
                    ++at;
                } else {
                    word_char = index::is_word_char(common::unicode::next_code_point(doc, at));
                }
                if (word_char) continue;
                if (char_start > word_start) {
                    count(doc.substr(word_start, char_start - word_start));
                    ++total;
                }
                word_start = at;
            }
            if (doc.size() > word_start) {
                count(doc.substr(word_start));
                ++total;
            }
        } else {
            document_.assign(page).append(" ").append(heading).append(" ").append(text);
            document_ = common::unicode::to_lower(document_);
            for (const std::string& word : index::terms(document_)) {
                count(word);
                ++total;
            }
        }
        float raw = -0.0f;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            if (counts_[i] > 0) {
                const auto tf = static_cast<float>(counts_[i]);
                raw += tf / (tf + kTermSaturation);
            } else if (document_.find(words_[i]) != std::string::npos) {
                raw += kInsideWordPart;
            }
        }
        if (!(raw > 0.0f)) return 0.0f;
        return raw / (static_cast<float>(total) / kLengthScale + 1.0f);
    }

  private:
    void count(std::string_view word) {
        for (std::size_t i = 0; i < words_.size(); ++i) {
            if (words_[i] == word) {
                ++counts_[i];
                return;
            }
        }
    }

    std::vector<std::string> words_;
    std::vector<std::uint32_t> counts_;
    std::string document_;  // the lowercased passage document, reused
};

// Dot products of kBlock passage vectors with the query at once, one lane
// per passage: every lane adds its products in index order starting from -0,
// exactly as a plain loop over one passage would, so the vector width changes
// the speed and never a result.
constexpr std::size_t kBlock = 16;

#if defined(__SSE2__)

void dot_block(const std::array<const float*, kBlock>& rows, std::span<const float> query,
               std::array<float, kBlock>& out) {
    constexpr std::size_t kGroups = kBlock / 4;
    __m128 sums[kGroups];
    for (__m128& sum : sums) sum = _mm_set1_ps(-0.0f);
    const std::size_t n = query.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 q0 = _mm_set1_ps(query[i]);
        const __m128 q1 = _mm_set1_ps(query[i + 1]);
        const __m128 q2 = _mm_set1_ps(query[i + 2]);
        const __m128 q3 = _mm_set1_ps(query[i + 3]);
        for (std::size_t g = 0; g < kGroups; ++g) {
            // Four values of four passages, turned so that each register
            // holds one index across the four passages.
            __m128 v0 = _mm_loadu_ps(rows[4 * g] + i);
            __m128 v1 = _mm_loadu_ps(rows[4 * g + 1] + i);
            __m128 v2 = _mm_loadu_ps(rows[4 * g + 2] + i);
            __m128 v3 = _mm_loadu_ps(rows[4 * g + 3] + i);
            _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
            __m128 sum = sums[g];
            sum = _mm_add_ps(sum, _mm_mul_ps(v0, q0));
            sum = _mm_add_ps(sum, _mm_mul_ps(v1, q1));
            sum = _mm_add_ps(sum, _mm_mul_ps(v2, q2));
            sum = _mm_add_ps(sum, _mm_mul_ps(v3, q3));
            sums[g] = sum;
        }
    }
    for (std::size_t g = 0; g < kGroups; ++g) _mm_storeu_ps(out.data() + 4 * g, sums[g]);
    for (; i < n; ++i) {
        for (std::size_t lane = 0; lane < kBlock; ++lane) out[lane] += rows[lane][i] * query[i];
    }
}

#else

void dot_block(const std::array<const float*, kBlock>& rows, std::span<const float> query,
               std::array<float, kBlock>& out) {
    out.fill(-0.0f);
    for (std::size_t i = 0; i < query.size(); ++i) {
        for (std::size_t lane = 0; lane < kBlock; ++lane) out[lane] += rows[lane][i] * query[i];
    }
}

#endif

// The vector half: collects passages of the query's length into blocks and
// turns every finite product into a hit.
class VectorScorer {
  public:
    VectorScorer(std::span<const float> query, std::vector<Hit>& hits)
        : query_(query), hits_(hits) {}

    void add(std::size_t number, const std::string* page, const Chunk* chunk) {
        if (chunk->vector.size() != query_.size()) return;
        rows_[pending_] = chunk->vector.data();
        waiting_[pending_] = Hit{.score = 0.0f, .number = number, .page = page, .chunk = chunk};
        if (++pending_ == kBlock) flush();
    }

    void flush() {
        if (pending_ == 0) return;
        // A partial block repeats its first passage in the unused lanes;
        // their products are dropped.
        for (std::size_t lane = pending_; lane < kBlock; ++lane) rows_[lane] = rows_[0];
        std::array<float, kBlock> dots;
        dot_block(rows_, query_, dots);
        for (std::size_t lane = 0; lane < pending_; ++lane) {
            if (!std::isfinite(dots[lane])) continue;
            Hit hit = waiting_[lane];
            hit.score = dots[lane];
            hits_.push_back(hit);
        }
        pending_ = 0;
    }

  private:
    std::span<const float> query_;
    std::vector<Hit>& hits_;
    std::array<const float*, kBlock> rows_{};
    std::array<Hit, kBlock> waiting_{};
    std::size_t pending_ = 0;
};

// Keeps the vector hits at or above the threshold, in their order.
void cut_weak(std::vector<Hit>& hits, bool related) {
    if (hits.empty()) return;
    const float best = std::max_element(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
                           return a.score < b.score;
                       })->score;
    const float threshold = related ? kRelatedFloor : std::max(best + kNearBest, kVectorFloor);
    std::erase_if(hits, [&](const Hit& hit) { return hit.score < threshold; });
}

// Adds 1 / ((r + 60) + 1) to the fused score of the hit of rank r.
void fuse(std::vector<Hit>& list, std::vector<Hit>& fused,
          std::unordered_map<std::size_t, std::size_t>& slots) {
    std::sort(list.begin(), list.end(), ranks_before);
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
        const float share = 1.0f / ((static_cast<float>(rank) + kRankOffset) + 1.0f);
        const Hit& hit = list[rank];
        auto [slot, fresh] = slots.try_emplace(hit.number, fused.size());
        if (fresh)
            fused.push_back(
                Hit{.score = 0.0f, .number = hit.number, .page = hit.page, .chunk = hit.chunk});
        fused[slot->second].score += share;
    }
}

}  // namespace

std::vector<SearchResult> Index::search(std::string_view query,
                                        std::optional<std::span<const float>> vector,
                                        std::optional<std::string_view> exclude, std::size_t limit,
                                        const PageNames* allowed) const {
    const bool related = exclude.has_value() && vector.has_value();
    WordScorer words(related ? std::string_view() : query);
    if (limit == 0 || (words.empty() && !vector)) return {};

    std::vector<Hit> word_hits;
    std::vector<Hit> vector_hits;
    VectorScorer dots(vector.value_or(std::span<const float>()), vector_hits);
    std::size_t number = 0;
    for (const auto& [name, page] : pages) {
        if (exclude && name == *exclude) continue;
        if (allowed != nullptr && !allowed->contains(name)) continue;
        for (const Chunk& chunk : page.chunks) {
            if (!words.empty()) {
                const float score = words.score(name, chunk.heading, chunk.text);
                if (score > 0.0f)
                    word_hits.push_back(
                        Hit{.score = score, .number = number, .page = &name, .chunk = &chunk});
            }
            if (vector) dots.add(number, &name, &chunk);
            ++number;
        }
    }
    dots.flush();
    cut_weak(vector_hits, related);

    std::vector<Hit> fused;
    std::unordered_map<std::size_t, std::size_t> slots;
    slots.reserve(word_hits.size() + vector_hits.size());
    fuse(word_hits, fused, slots);
    fuse(vector_hits, fused, slots);
    std::sort(fused.begin(), fused.end(), ranks_before);

    std::vector<SearchResult> results;
    std::unordered_set<const std::string*> answered;
    for (const Hit& hit : fused) {
        if (results.size() == limit) break;
        if (!answered.insert(hit.page).second) continue;
        results.push_back(SearchResult{.page = *hit.page,
                                       .pos = hit.chunk->pos,
                                       .heading = hit.chunk->heading,
                                       .excerpt = hit.chunk->text,
                                       .score = hit.score});
    }
    return results;
}

}  // namespace tw::desktop::semantic_search
