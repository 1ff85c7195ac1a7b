#include "desktop-services/semantic_search/index_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "desktop-services/file_io.hpp"
#include "desktop-services/semantic_search/model_files.hpp"
#include "server-common/fd.hpp"
#include "server-common/json_writer.hpp"
#include "server-common/revision.hpp"
#include "server-common/strict_json.hpp"

namespace tw::desktop::semantic_search {

namespace {

using common::IoError;
using common::IoErrorKind;

// Vectors and the length field are stored as the machine holds them.
static_assert(std::endian::native == std::endian::little,
              "the index file's integers and floats are little-endian");

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kVectorBytes = kVectorSize * sizeof(float);

IoError invalid_cache() {
    return IoError::custom(IoErrorKind::InvalidData, std::string(kInvalidCache));
}

bool finite_vector(const std::vector<float>& values) {
    if (values.size() != kVectorSize) return false;
    // An exponent of all ones is an infinity or a NaN: adding one to the
    // exponent field carries into the sign bit exactly then. No early exit,
    // so the loop runs on whole registers of floats.
    std::uint32_t carried = 0;
    for (std::size_t i = 0; i < kVectorSize; ++i)
        carried |= (std::bit_cast<std::uint32_t>(values[i]) & 0x7f800000u) + 0x00800000u;
    return (carried & 0x80000000u) == 0;
}

// Unicode scalar values of valid UTF-8: the bytes that are not continuation bytes.
std::size_t char_count(std::string_view text) {
    // Every byte but a continuation byte (10xxxxxx) starts a character;
    // eight bytes are counted at a time.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    std::size_t continuations = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        // One bit per continuation byte, at the bottom of its byte; the
        // multiplication sums the eight bytes into the top one.
        const std::uint64_t marks = ((word & ~(word << 1)) >> 7) & kOnes;
        continuations += static_cast<std::size_t>((marks * kOnes) >> 56);
    }
    for (; i < text.size(); ++i)
        continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    return text.size() - continuations;
}

std::size_t vector_count(const Index& index) {
    std::size_t count = 0;
    for (const auto& [name, page] : index.pages)
        count += page.vector.has_value() + page.chunks.size();
    return count;
}

// Drops from `pieces` the `done` bytes a readv moved.
void advance(std::span<iovec>& pieces, std::size_t done) {
    while (!pieces.empty() && done >= pieces.front().iov_len) {
        done -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
    }
    if (done > 0) {
        pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + done;
        pieces.front().iov_len -= done;
    }
}

iovec piece_of(const void* data, std::size_t size) { return {const_cast<void*>(data), size}; }

// The JSON metadata read event by event into the index under construction.
// Pages, passages and the vectors they call for are counted as they come:
// a file announcing more than the limits, or more vectors than its bytes
// after the metadata hold, is refused at once, so the index never grows
// beyond a fraction of the file.
class MetadataReader final : public common::json::StrictEvents {
  public:
    MetadataReader(Index& index, std::size_t vector_room)
        : index_(index), vector_room_(vector_room) {}

    const std::string& revision() const { return revision_; }

    bool null() override { return scalar() || mismatch("null"); }
    bool boolean(bool value) override {
        if (scalar()) return true;
        if (expect_ != Expect::HasVector) return mismatch(fmt::format("boolean `{}`", value));
        has_vector_ = value;
        return next_key();
    }
    bool integer(std::int64_t value) override {
        if (scalar()) return true;
        if (expect_ == Expect::Modified || expect_ == Expect::Size) return put_i64(value);
        if (expect_ == Expect::Pos)
            return fail(fmt::format("invalid value: integer `{}`, expected u64", value));
        return mismatch(fmt::format("integer `{}`", value));
    }
    bool unsigned_integer(std::uint64_t value) override {
        if (scalar()) return true;
        if (expect_ == Expect::Pos) {
            chunk_.pos = value;
            return next_key();
        }
        if (expect_ == Expect::Modified || expect_ == Expect::Size) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected i64", value));
            return put_i64(static_cast<std::int64_t>(value));
        }
        return mismatch(fmt::format("integer `{}`", value));
    }
    bool floating(double value) override {
        return scalar() || mismatch(fmt::format("floating point `{}`", value));
    }
    bool string(std::string& value) override {
        if (scalar()) return true;
        switch (expect_) {
            // Copied, not moved: the copy is sized to the text, and the
            // reader keeps its grown buffer for the next string.
            case Expect::Revision:
                revision_.assign(value);
                break;
            case Expect::Hash:
                page_->hash.assign(value);
                break;
            case Expect::Heading:
                chunk_.heading.assign(value);
                break;
            case Expect::Excerpt:
                chunk_.text.assign(value);
                break;
            default:
                return mismatch(fmt::format("string {}", common::json::to_compact(value)));
        }
        return next_key();
    }
    bool start_object() override {
        if (expect_ == Expect::Skip) return ++skip_depth_, true;
        switch (expect_) {
            case Expect::Metadata:
                return open(Record::Metadata);
            case Expect::Pages:
                at_ = Record::Pages;
                return next_key();
            case Expect::Page:
                has_vector_ = false;
                return open(Record::Page);
            case Expect::Chunk:
                if (++passages_ > kMaxIndexPassages || !take_vector())
                    return fail(std::string(kInvalidCache));
                chunk_ = Chunk{};
                return open(Record::Chunk);
            default:
                return mismatch("map");
        }
    }
    bool key(std::string& key) override {
        if (skip_depth_ > 0) return true;
        switch (at_) {
            case Record::Metadata:
                expect_ = key == "model_revision" ? Expect::Revision
                          : key == "pages"        ? Expect::Pages
                                                  : Expect::Skip;
                break;
            case Record::Pages:
                if (index_.pages.size() >= kMaxIndexPages) return fail(std::string(kInvalidCache));
                // Copied like the strings: `key` is the reader's buffer,
                // grown to the longest text read so far.
                page_ = &index_.pages.emplace_hint(index_.pages.end(), std::string(key), Page{})
                             ->second;
                expect_ = Expect::Page;
                return true;
            case Record::Page:
                expect_ = key == "has_vector" ? Expect::HasVector
                          : key == "hash"     ? Expect::Hash
                          : key == "modified" ? Expect::Modified
                          : key == "size"     ? Expect::Size
                          : key == "chunks"   ? Expect::Chunks
                                              : Expect::Skip;
                break;
            default:  // Record::Chunk: the only other record with keys
                expect_ = key == "pos"       ? Expect::Pos
                          : key == "heading" ? Expect::Heading
                          : key == "excerpt" ? Expect::Excerpt
                                             : Expect::Skip;
                break;
        }
        seen(at_) |= bit(expect_);
        return true;
    }
    bool end_object() override {
        if (skip_depth_ > 0) return end_skipped();
        switch (at_) {
            case Record::Metadata:
                return has_all(Record::Metadata);
            case Record::Pages:
                at_ = Record::Metadata;
                return next_key();
            case Record::Page:
                if (!has_all(Record::Page)) return false;
                if (has_vector_) {
                    if (!take_vector()) return fail(std::string(kInvalidCache));
                    page_->vector.emplace();
                }
                at_ = Record::Pages;
                return next_key();
            default:  // Record::Chunk
                if (!has_all(Record::Chunk)) return false;
                page_->chunks.push_back(std::move(chunk_));
                at_ = Record::Chunks;
                expect_ = Expect::Chunk;
                return true;
        }
    }
    bool start_array() override {
        if (expect_ == Expect::Skip) return ++skip_depth_, true;
        if (expect_ != Expect::Chunks) return mismatch("sequence");
        at_ = Record::Chunks;
        expect_ = Expect::Chunk;
        return true;
    }
    bool end_array() override {
        if (skip_depth_ > 0) return end_skipped();
        at_ = Record::Page;  // the passage list is the only array read
        return next_key();
    }

  private:
    enum class Record { Metadata, Pages, Page, Chunks, Chunk };
    enum class Expect {
        Key,
        Skip,  // the value of a key that is not read
        Metadata,
        Page,
        Chunk,
        Revision,
        Pages,
        HasVector,
        Hash,
        Modified,
        Size,
        Chunks,
        Pos,
        Heading,
        Excerpt,
    };

    struct Field {
        Expect expect;
        std::string_view name;
        std::string_view type;  // what the value must be, as an error names it
    };
    static constexpr Field kFields[] = {
        {Expect::Metadata, "", "struct Metadata"},
        {Expect::Page, "", "struct PageMetadata"},
        {Expect::Chunk, "", "struct ChunkMetadata"},
        {Expect::Revision, "model_revision", "a string"},
        {Expect::Pages, "pages", "a map"},
        {Expect::HasVector, "has_vector", "a boolean"},
        {Expect::Hash, "hash", "a string"},
        {Expect::Modified, "modified", "i64"},
        {Expect::Size, "size", "i64"},
        {Expect::Chunks, "chunks", "a sequence"},
        {Expect::Pos, "pos", "u64"},
        {Expect::Heading, "heading", "a string"},
        {Expect::Excerpt, "excerpt", "a string"},
    };

    static unsigned bit(Expect expect) { return 1u << static_cast<unsigned>(expect); }
    static const Field& field(Expect expect) {
        for (const auto& entry : kFields) {
            if (entry.expect == expect) return entry;
        }
        return kFields[0];
    }

    unsigned& seen(Record record) {
        return record == Record::Metadata ? metadata_seen_
               : record == Record::Page   ? page_seen_
                                          : chunk_seen_;
    }
    // True when the scalar is (or is inside) the value of an unread key.
    bool scalar() {
        if (expect_ != Expect::Skip) return false;
        if (skip_depth_ == 0) next_key();
        return true;
    }
    bool end_skipped() {
        if (--skip_depth_ == 0) return next_key();
        return true;
    }
    bool open(Record record) {
        at_ = record;
        seen(record) = 0;
        return next_key();
    }
    bool next_key() {
        expect_ = Expect::Key;
        return true;
    }
    bool take_vector() { return ++vectors_ <= vector_room_; }
    bool put_i64(std::int64_t value) {
        (expect_ == Expect::Modified ? page_->modified : page_->size) = value;
        return next_key();
    }
    bool mismatch(const std::string& found) {
        return fail(fmt::format("invalid type: {}, expected {}", found, field(expect_).type));
    }
    bool has_all(Record record) {
        static constexpr Expect kMetadata[] = {Expect::Revision, Expect::Pages};
        static constexpr Expect kPage[] = {Expect::HasVector, Expect::Hash, Expect::Modified,
                                           Expect::Size, Expect::Chunks};
        static constexpr Expect kChunk[] = {Expect::Pos, Expect::Heading, Expect::Excerpt};
        const std::span<const Expect> required =
            record == Record::Metadata ? std::span<const Expect>(kMetadata)
            : record == Record::Page   ? std::span<const Expect>(kPage)
                                       : std::span<const Expect>(kChunk);
        for (const auto expect : required) {
            if ((seen(record) & bit(expect)) == 0)
                return fail(fmt::format("missing field `{}`", field(expect).name));
        }
        return true;
    }

    Index& index_;
    Record at_ = Record::Metadata;
    Expect expect_ = Expect::Metadata;
    // The fields met so far in the open record of each kind.
    unsigned metadata_seen_ = 0;
    unsigned page_seen_ = 0;
    unsigned chunk_seen_ = 0;
    std::size_t skip_depth_ = 0;
    std::string revision_;
    Page* page_ = nullptr;
    bool has_vector_ = false;
    Chunk chunk_;
    std::size_t passages_ = 0;
    std::size_t vectors_ = 0;
    std::size_t vector_room_;  // vectors the bytes after the metadata can hold
};

template <class Integer>
std::size_t digits(Integer value) {
    char text[24];
    return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

// The metadata's text around the values of a page member and a passage.
constexpr std::string_view kPageText[] = {R"(:{"has_vector":)", R"(,"hash":)",    R"(,"modified":)",
                                          R"(,"size":)",        R"(,"chunks":[)", "]}"};
constexpr std::string_view kChunkText[] = {R"({"pos":)", R"(,"heading":)", R"(,"excerpt":)", "}"};
constexpr std::string_view kClosing = "}}";

constexpr std::size_t text_size(std::span<const std::string_view> texts) {
    std::size_t size = 0;
    for (const auto text : texts) size += text.size();
    return size;
}

// Runs `job` on a thread of its own, or here when no thread can be started;
// the thread is joined when the answer is gone.
template <class Job>
std::jthread start_job(const Job& job) {
    try {
        return std::jthread(job);
    } catch (const std::system_error&) {
        job();
        return {};
    }
}

using PageIterator = std::map<std::string, Page>::const_iterator;

// What writing an index calls for.
struct Measure {
    bool valid = true;         // the index is `valid_index`
    std::size_t passages = 0;  // passages
    std::size_t vectors = 0;   // page vectors and passages
    // A bound of the metadata's length: the fixed text around the values,
    // and six bytes for every byte of a text (a control character becomes
    // \u00xx; replaced invalid UTF-8 takes three).
    std::uint64_t bound = 0;
    // The exact bytes of each page member (its leading comma not counted),
    // in page order, when every text is valid UTF-8.
    bool exact = true;
    std::vector<std::uint64_t> page_bytes;
};

// Checks the pages [first, last) against the limits of a page and a
// passage and adds up their sizes into `out`, the exact bytes of each page
// member from `page_bytes` on; stops at the first page beyond a limit.
void measure_pages(PageIterator first, PageIterator last, std::uint64_t* page_bytes, Measure& out) {
    constexpr std::uint64_t kPageBound = 128;  // keys, booleans, two i64 and punctuation
    constexpr std::uint64_t kChunkBound = 64;  // keys, a u64 and punctuation
    const auto string_size = [&](std::string_view text) {
        const std::size_t size = common::json::string_size(text);
        out.exact = out.exact && size != 0;
        return size;
    };
    for (auto at = first; at != last; ++at) {
        const auto& [name, page] = *at;
        out.passages += page.chunks.size();
        if (out.passages > kMaxIndexPassages ||
            (page.vector ? !finite_vector(*page.vector) : !page.chunks.empty())) {
            out.valid = false;
            return;
        }
        out.vectors += page.vector.has_value() + page.chunks.size();
        out.bound += kPageBound + 6 * (name.size() + page.hash.size());
        std::uint64_t bytes = text_size(kPageText) + string_size(name) + (page.vector ? 4 : 5) +
                              string_size(page.hash) + digits(page.modified) + digits(page.size);
        if (!page.chunks.empty()) bytes += page.chunks.size() - 1;  // commas
        for (const auto& chunk : page.chunks) {
            if (!finite_vector(chunk.vector) || char_count(chunk.text) > kMaxPassageChars) {
                out.valid = false;
                return;
            }
            out.bound += kChunkBound + 6 * (chunk.heading.size() + chunk.text.size());
            bytes += text_size(kChunkText) + digits(chunk.pos) + string_size(chunk.heading) +
                     string_size(chunk.text);
        }
        *page_bytes++ = bytes;
    }
}

// The index checked against every limit of the file, with the sizes of its
// metadata; the pages are measured in `parts` runs at once, all but the
// first on a thread of its own.
Measure measure(const Index& index, std::size_t parts) {
    Measure out;
    if (index.pages.size() > kMaxIndexPages) {
        out.valid = false;
        return out;
    }
    out.bound = 128 + 6 * kModelRevision.size();
    out.page_bytes.resize(index.pages.size());
    std::vector<Measure> measured(parts);
    {
        std::vector<std::jthread> threads;
        threads.reserve(parts);
        auto first = index.pages.begin();
        std::uint64_t* page_bytes = out.page_bytes.data();
        for (std::size_t part = parts; part-- > 0;) {
            const auto count = static_cast<std::ptrdiff_t>(
                (index.pages.size() -
                 static_cast<std::size_t>(page_bytes - out.page_bytes.data())) /
                (part + 1));
            const auto last = std::next(first, count);
            auto job = [first, last, page_bytes, &into = measured[part]] {
                measure_pages(first, last, page_bytes, into);
            };
            if (part == 0)
                job();
            else
                threads.push_back(start_job(job));
            first = last;
            page_bytes += count;
        }
    }
    for (const auto& part : measured) {
        out.valid = out.valid && part.valid;
        out.passages += part.passages;
        out.vectors += part.vectors;
        out.bound += part.bound;
        out.exact = out.exact && part.exact;
    }
    out.valid = out.valid && out.passages <= kMaxIndexPassages;
    return out;
}

// The header, its metadata length still zero, and the metadata's opening.
std::string file_opening() {
    std::string out(kIndexMagic);
    out.append(sizeof(std::uint64_t), '\0');
    common::json::JsonWriter json(out);
    json.begin_object();
    json.key("model_revision");
    json.string(kModelRevision);
    json.key("pages");
    json.begin_object();
    return out;
}

// Appends the metadata member of one page to `out`.
void page_member(common::json::JsonWriter& json, const std::string& name, const Page& page) {
    json.key(name);
    json.begin_object();
    json.key("has_vector");
    json.boolean(page.vector.has_value());
    json.key("hash");
    json.string(page.hash);
    json.key("modified");
    json.integer(page.modified);
    json.key("size");
    json.integer(page.size);
    json.key("chunks");
    json.begin_array();
    for (const auto& chunk : page.chunks) {
        json.begin_object();
        json.key("pos");
        json.unsigned_integer(chunk.pos);
        json.key("heading");
        json.string(chunk.heading);
        json.key("excerpt");
        json.string(chunk.text);
        json.end_object();
    }
    json.end_array();
    json.end_object();
}

// A run of the file written front to back from a given place, in pieces of
// at least 64 KiB, the disk's write-back started every 4 MiB so that the
// flush at the end waits only for the tail. Positioned writes let several
// runs be written at once; a file that cannot be positioned (a pipe, a
// device) is written at its own offset instead, by one run at a time.
class Run {
  public:
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    Run(int fd, std::uint64_t offset, bool positioned)
        : fd_(fd), offset_(offset), positioned_(positioned), write_behind_(kWriteBehind, offset) {}

    // Writes `bytes` next: 0, or the errno value of the failed write.
    int put(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n =
                positioned_ ? ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_))
                            : ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            offset_ += static_cast<std::uint64_t>(n);
            write_behind_.wrote(fd_, static_cast<std::uint64_t>(n));
        }
        return 0;
    }

  private:
    static constexpr std::uint64_t kWriteBehind = 4 * 1024 * 1024;
    int fd_;
    std::uint64_t offset_;
    bool positioned_;
    common::WriteBehind write_behind_;
};

// One part of the writing, run on a thread of its own or by the caller.
// Every part stops at its next piece once another has failed.
struct Part {
    int error = 0;            // errno value of the failure
    std::uint64_t bytes = 0;  // bytes written
};

// Writes the page members [first, last) of the metadata, each but the
// index's first after a comma; `opening` before them, the closing after
// them when `closing`.
Part write_pages(Run run, std::string_view opening, PageIterator first, PageIterator last,
                 bool first_of_index, bool closing, std::atomic<bool>& failed) {
    Part part;
    std::string piece;
    piece.reserve(Run::kPieceBytes + Run::kPieceBytes / 4);
    piece.append(opening);
    common::json::JsonWriter json(piece);
    const auto hand_over = [&] {
        if (failed.load(std::memory_order_relaxed)) return false;
        if ((part.error = run.put(piece)) != 0) return failed = true, false;
        part.bytes += piece.size();
        piece.clear();
        return true;
    };
    for (auto page = first; page != last; ++page) {
        if (!first_of_index || page != first) piece.push_back(',');
        page_member(json, page->first, page->second);
        if (piece.size() >= Run::kPieceBytes && !hand_over()) return part;
    }
    if (closing) piece.append(kClosing);
    hand_over();
    return part;
}

// Writes the vectors in file order, copied through one small buffer: the
// system copies from the same few pages on every write, which is much
// faster than gathering each vector from its own place.
Part write_vectors(Run run, const Index& index, std::atomic<bool>& failed) {
    constexpr std::size_t kBufferVectors = Run::kPieceBytes / kVectorBytes;
    Part part;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferVectors * kVectorBytes);
    std::size_t used = 0;
    const auto hand_over = [&] {
        if (failed.load(std::memory_order_relaxed)) return false;
        if ((part.error = run.put({buffer.get(), used})) != 0) return failed = true, false;
        part.bytes += used;
        used = 0;
        return true;
    };
    const auto add = [&](const std::vector<float>& values) {
        std::memcpy(buffer.get() + used, values.data(), kVectorBytes);
        used += kVectorBytes;
        return used < kBufferVectors * kVectorBytes || hand_over();
    };
    for (const auto& [name, page] : index.pages) {
        if (page.vector && !add(*page.vector)) return part;
        for (const auto& chunk : page.chunks) {
            if (!add(chunk.vector)) return part;
        }
    }
    hand_over();
    return part;
}

// Runs `write` into `part`; a failure to allocate ends the part like a
// failed write.
template <class Write>
void run_part(Part& part, std::atomic<bool>& failed, const Write& write) {
    try {
        part = write();
    } catch (const std::bad_alloc&) {
        part.error = ENOMEM;
        failed = true;
    }
}

// The metadata's length, serialised once to count it.
std::uint64_t counted_length(const Index& index, std::string_view opening) {
    std::string text;
    common::json::JsonWriter json(text);
    std::uint64_t length = opening.size() - kHeaderBytes + kClosing.size();
    for (const auto& [name, page] : index.pages) {
        page_member(json, name, page);
        length += text.size() + 1;  // with a comma
        text.clear();
    }
    return index.pages.empty() ? length : length - 1;
}

// Writes the file in three runs at once, placed by the measured lengths:
// the first half of the metadata by the caller, its second half and the
// vectors by a thread each. Answers the metadata's length, or 0 when the
// bytes written are not those measured (the file is then to be written
// anew).
std::expected<std::uint64_t, IoError> write_together(int fd, const Index& index,
                                                     const Measure& measured,
                                                     std::string_view opening,
                                                     std::uint64_t length) {
    const auto& pages = index.pages;
    auto split = pages.begin();
    std::uint64_t first_half = opening.size();
    for (std::size_t i = 0; split != pages.end() && 2 * first_half < kHeaderBytes + length;
         ++i, ++split)
        first_half += measured.page_bytes[i] + (i > 0);
    std::atomic<bool> failed = false;
    std::array<Part, 3> parts;
    {
        const auto second_half = [&] {
            return write_pages(Run(fd, first_half, true), {}, split, pages.end(),
                               split == pages.begin(), true, failed);
        };
        const auto vectors = [&] {
            return write_vectors(Run(fd, kHeaderBytes + length, true), index, failed);
        };
        const auto first = [&] {
            return write_pages(Run(fd, 0, true), opening, pages.begin(), split, true, false,
                               failed);
        };
        const std::jthread second_thread =
            start_job([&] { run_part(parts[1], failed, second_half); });
        const std::jthread vector_thread = start_job([&] { run_part(parts[2], failed, vectors); });
        run_part(parts[0], failed, first);
    }
    for (const auto& part : parts) {
        if (part.error != 0) return std::unexpected(IoError::from_errno(part.error));
    }
    // Each run must have filled exactly its own place: a first half longer
    // than measured would have been overwritten by the second.
    if (parts[0].bytes != first_half || parts[1].bytes != kHeaderBytes + length - first_half ||
        parts[2].bytes != kVectorBytes * measured.vectors)
        return 0;
    const off_t end = static_cast<off_t>(kHeaderBytes + length + parts[2].bytes);
    if (::lseek(fd, end, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
    return length;
}

// Writes the file in order at the descriptor's offset: the metadata, then
// the vectors. Answers the metadata's length.
std::expected<std::uint64_t, IoError> write_in_order(int fd, const Index& index,
                                                     std::string_view opening) {
    std::atomic<bool> failed = false;
    Part metadata;
    run_part(metadata, failed, [&] {
        return write_pages(Run(fd, 0, false), opening, index.pages.begin(), index.pages.end(), true,
                           true, failed);
    });
    if (metadata.error != 0) return std::unexpected(IoError::from_errno(metadata.error));
    Part vectors;
    run_part(vectors, failed,
             [&] { return write_vectors(Run(fd, metadata.bytes, false), index, failed); });
    if (vectors.error != 0) return std::unexpected(IoError::from_errno(vectors.error));
    return metadata.bytes - kHeaderBytes;
}

}  // namespace

bool valid_index(const Index& index) { return measure(index, 1).valid; }

std::expected<void, IoError> Index::write(int fd) const {
    // Threads pay off from a few hundred pages, or a MiB of file, on.
    constexpr std::size_t kPagesInParts = 256;
    constexpr std::uint64_t kBytesInParts = 1 << 20;
    const Measure measured = measure(*this, pages.size() < kPagesInParts ? 1 : 3);
    if (!measured.valid) return std::unexpected(invalid_cache());
    const std::string opening = file_opening();
    // The cap is checked before the first byte is written: by the exact
    // length of the metadata, or when a text is not valid UTF-8, by a bound
    // of it, and when the bound is beyond the cap, by serialising the
    // metadata once to count it. The metadata is written as it is
    // serialised and its length put into the header last, so that it never
    // exists whole in memory.
    const std::uint64_t vectors = kVectorBytes * measured.vectors;
    std::uint64_t length = 0;
    if (measured.exact) {
        length = opening.size() - kHeaderBytes + kClosing.size();
        for (const auto bytes : measured.page_bytes) length += bytes + 1;  // with a comma
        if (!pages.empty()) --length;
    } else if (kHeaderBytes + measured.bound + vectors > kMaxIndexFileBytes) {
        length = counted_length(*this, opening);
    }
    if (kHeaderBytes + length + vectors > kMaxIndexFileBytes)
        return std::unexpected(invalid_cache());

    // Runs can be written at once only into a file that can be positioned.
    struct stat info {};
    std::expected<std::uint64_t, IoError> written = 0;
    if (measured.exact && kHeaderBytes + length + vectors >= kBytesInParts &&
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        written = write_together(fd, *this, measured, opening, length);
        if (written && *written == 0 && ::ftruncate(fd, 0) != 0)
            return std::unexpected(IoError::from_errno(errno));
    }
    if (written && *written == 0) written = write_in_order(fd, *this, opening);
    if (!written) return std::unexpected(std::move(written.error()));

    char header_length[sizeof(std::uint64_t)];
    std::memcpy(header_length, &*written, sizeof header_length);
    const ssize_t put =
        ::pwrite(fd, header_length, sizeof header_length, static_cast<off_t>(kIndexMagic.size()));
    if (put < 0) return std::unexpected(IoError::from_errno(errno));
    if (put != static_cast<ssize_t>(sizeof header_length))
        return std::unexpected(IoError::from_errno(EIO));
    return {};
}

namespace {

// The bytes of an index file held in memory.
class MemorySource {
  public:
    explicit MemorySource(std::string_view file) : file_(file) {}

    // The next `size` bytes (the caller knows they are there).
    std::expected<std::string_view, IoError> next(std::size_t size) {
        const auto bytes = file_.substr(at_, size);
        at_ += size;
        return bytes;
    }
    void release() {}
    std::expected<void, IoError> fill(std::span<iovec> pieces) {
        for (const auto& piece : pieces) {
            std::memcpy(piece.iov_base, file_.data() + at_, piece.iov_len);
            at_ += piece.iov_len;
        }
        return {};
    }
    std::expected<void, IoError> finish() { return {}; }

  private:
    std::string_view file_;
    std::size_t at_ = 0;
};

// An open index file read from its start: the header and metadata into a
// buffer that is released once the metadata is decoded, the vectors straight
// into the index. A file whose length changes while it is read is refused.
class FileSource {
  public:
    explicit FileSource(int fd) : fd_(fd) {}

    std::expected<std::string_view, IoError> next(std::size_t size) {
        buffer_.resize(size);
        iovec piece = piece_of(buffer_.data(), size);
        if (auto done = fill({&piece, 1}); !done) return std::unexpected(std::move(done.error()));
        return buffer_;
    }
    void release() { std::string().swap(buffer_); }
    std::expected<void, IoError> fill(std::span<iovec> pieces) {
        while (!pieces.empty()) {
            const auto batch = std::min<std::size_t>(pieces.size(), IOV_MAX);
            const ssize_t n = ::readv(fd_, pieces.data(), static_cast<int>(batch));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(IoError::from_errno(errno));
            }
            if (n == 0) return std::unexpected(invalid_cache());  // the file shrank
            advance(pieces, static_cast<std::size_t>(n));
        }
        return {};
    }
    // Refuses a file that grew while it was read.
    std::expected<void, IoError> finish() {
        char extra = 0;
        while (true) {
            const ssize_t n = ::read(fd_, &extra, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::from_errno(errno));
            if (n > 0) return std::unexpected(invalid_cache());
            return {};
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

// The index in an index file of `size` bytes read from `source` in order.
template <class Source>
std::expected<Index, IoError> read_index(std::uint64_t size, Source& source) {
    if (size < kHeaderBytes || size > kMaxIndexFileBytes) return std::unexpected(invalid_cache());
    auto header = source.next(kHeaderBytes);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->substr(0, kIndexMagic.size()) != kIndexMagic)
        return std::unexpected(invalid_cache());
    std::uint64_t length = 0;
    std::memcpy(&length, header->data() + kIndexMagic.size(), sizeof length);
    // Compared this way round, an L near 2^64 cannot wrap 16 + L.
    if (length > size - kHeaderBytes) return std::unexpected(invalid_cache());

    Index index;
    MetadataReader metadata(index, (size - kHeaderBytes - length) / kVectorBytes);
    auto text = source.next(length);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto parsed = common::json::read_strict(*text, metadata); !parsed)
        return std::unexpected(
            IoError::custom(IoErrorKind::InvalidData, std::move(parsed.error())));
    source.release();
    if (metadata.revision() != kModelRevision) return std::unexpected(invalid_cache());

    const std::size_t vectors = vector_count(index);
    if (size != kHeaderBytes + length + kVectorBytes * vectors)
        return std::unexpected(invalid_cache());
    for (const auto& [name, page] : index.pages) {
        if (!page.vector && !page.chunks.empty()) return std::unexpected(invalid_cache());
        for (const auto& chunk : page.chunks) {
            if (char_count(chunk.text) > kMaxPassageChars) return std::unexpected(invalid_cache());
        }
    }

    // Each vector is sized exactly and filled in place.
    std::vector<iovec> pieces;
    pieces.reserve(vectors);
    const auto place = [&](std::vector<float>& values) {
        values.resize(kVectorSize);
        values.shrink_to_fit();
        pieces.push_back(piece_of(values.data(), kVectorBytes));
    };
    for (auto& [name, page] : index.pages) {
        if (page.vector) place(*page.vector);
        for (auto& chunk : page.chunks) place(chunk.vector);
    }
    if (auto filled = source.fill(pieces); !filled) return std::unexpected(filled.error());
    if (auto finished = source.finish(); !finished) return std::unexpected(finished.error());
    for (const auto& [name, page] : index.pages) {
        if (page.vector && !finite_vector(*page.vector)) return std::unexpected(invalid_cache());
        for (const auto& chunk : page.chunks) {
            if (!finite_vector(chunk.vector)) return std::unexpected(invalid_cache());
        }
    }
    return index;
}

}  // namespace

std::expected<Index, IoError> Index::read(std::string_view file) {
    MemorySource source(file);
    return read_index(file.size(), source);
}

namespace index_file {

std::filesystem::path path(const std::filesystem::path& dir, std::string_view space_key) {
    return dir / (common::sha256_hex(space_key) + ".bin");
}

std::expected<Index, IoError> read(const std::filesystem::path& file) {
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxIndexFileBytes)
        return std::unexpected(invalid_cache());
    FileSource source(fd.get());
    return read_index(static_cast<std::uint64_t>(info.st_size), source);
}

std::expected<Saved, IoError> save(const std::filesystem::path& dir, std::string_view space_key,
                                   const WriteLocked& write, const IsCurrent& is_current) {
    if (auto made = file_io::create_dirs(dir, 0700); !made) return std::unexpected(made.error());
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));

    const auto final_path = path(dir, space_key);
    auto temporary = final_path;
    temporary.replace_extension("partial");
    const auto discard = [&](IoError error) -> std::expected<Saved, IoError> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };

    common::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
    if (::fchmod(fd.get(), 0600) != 0) return discard(IoError::from_errno(errno));
    if (auto written = write(fd.get()); !written) return discard(std::move(written.error()));
    if (::fsync(fd.get()) != 0) return discard(IoError::from_errno(errno));
    if (const int code = fd.close_now(); code != 0) return discard(IoError::from_errno(code));

    if (!is_current()) {
        ::unlink(temporary.c_str());
        return Saved::Discarded;
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0)
        return discard(IoError::from_errno(errno));
    return Saved::Replaced;
}

void remove_obsolete(const std::filesystem::path& dir, std::string_view space_key) {
    const auto index_path = path(dir, space_key);
    struct stat info {};
    if (::stat(index_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    auto obsolete = index_path;
    obsolete.replace_extension("json");
    if (::unlink(obsolete.c_str()) != 0 && errno != ENOENT) {
        spdlog::warn("Could not remove obsolete semantic search cache: {}",
                     IoError::from_errno(errno).text);
    }
}

}  // namespace index_file

}  // namespace tw::desktop::semantic_search
