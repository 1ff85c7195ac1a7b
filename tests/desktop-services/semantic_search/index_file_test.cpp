/*
 * Pins the index file byte for byte: an 8-byte magic, an 8-byte length, that many bytes of JSON
 * metadata, then the vectors as raw floats, page by page in name order. Helpers build either an
 * Index for Index::write or bytes by hand for the readers, so that writer and readers are checked
 * apart as well as in a round trip. Writing goes to a memory file, a pipe or a file that fails
 * part way, to show that the bytes and errors do not depend on how they are sent. The last tests
 * cover index_file, which saves, reads and cleans up such files on disk.
 */
#include "desktop-services/semantic_search/index_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server-common/fd.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::semantic_search {
namespace {

namespace fs = std::filesystem;

// The reader accepts metadata of this revision only: the damaged-file test changes the last digit
// to 9 and is refused.
constexpr std::string_view kRevision = "761b726dd34fb83930e26aab4e9ac3899aa1fa78";

// Values rise by 1/512, which a float holds exactly for the small seeds used here. With 384
// values, vec(1) runs from 1 to 1.748046875, so a shifted or swapped vector shows up in a
// comparison.
std::vector<float> vec(float seed) {
    std::vector<float> values(kVectorSize);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = seed + static_cast<float>(i) / 512;
    return values;
}

// Designated initialisers have to follow the order in which Chunk declares its fields, hence pos
// at the end although it is the first parameter.
Chunk passage(std::uint64_t pos, std::string heading, std::string text, float seed) {
    return {
        .heading = std::move(heading), .text = std::move(text), .vector = vec(seed), .pos = pos};
}

// Pages 'B' and 'a' (capital letters sort first) with vectors, and 'c'
// without vector or passages; one vector holds -0, a subnormal and the
// largest float so that a round trip shows every bit.
Index sample_index() {
    Index index;
    auto& a = index.pages["a"];
    a.vector = vec(1);
    a.hash = std::string(64, 'a');
    // Times are signed and may be negative; together with the largest size this covers both ends
    // of what the metadata's numbers must carry.
    a.modified = -5;
    a.size = std::numeric_limits<std::int64_t>::max();
    // The quote, backslash, control character and tab each need a JSON escape, and the empty
    // heading must survive as an empty string.
    a.chunks = {passage(0, "", "alpha \"quoted\"\\ \x01\ttab", 2)};
    auto& b = index.pages["B"];
    b.vector = vec(3);
    b.vector->at(0) = -0.0f;
    b.vector->at(1) = std::numeric_limits<float>::denorm_min();
    b.vector->at(2) = std::numeric_limits<float>::max();
    b.hash = std::string(64, 'b');
    b.modified = 1'700'000'000'000;
    b.size = 42;
    // The second passage sits on two limits at once: the largest unsigned 64-bit position and
    // exactly 1,200 characters, the longest text that is accepted.
    b.chunks = {
        passage(0, "Intro", "# Intro \xF0\x9F\x98\x80", 4),
        passage(std::numeric_limits<std::uint64_t>::max(), "Two", std::string(1200, 'x'), 5)};
    auto& c = index.pages["c"];
    c.hash = std::string(64, 'c');
    return index;
}

// What Index::write puts into a fresh file, or its error's text.
std::expected<std::string, std::string> written(const Index& index) {
    // A memory file can seek, which the writer needs to put the metadata's length into its place
    // near the front.
    common::UniqueFd fd(::memfd_create("index", MFD_CLOEXEC));
    if (!fd.valid()) return std::unexpected("memfd_create failed");
    if (auto done = index.write(fd.get()); !done) {
        struct stat info {};
        ::fstat(fd.get(), &info);
        // Callers compare the error's text, so this different text makes them fail if a refused
        // index has left even one byte behind.
        if (info.st_size != 0) return std::unexpected("bytes written before the refusal");
        return std::unexpected(done.error().text);
    }
    // The length is taken from the file position and not from the file's size, so the writer must
    // leave the position at the end after filling in the length. The read below uses offset 0
    // without moving it.
    std::string bytes(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_CUR)), '\0');
    if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return std::unexpected("pread failed");
    return bytes;
}

// The length goes out as its raw eight bytes in the machine's own order. It is not checked against
// anything, so tests can claim a length that the file does not have.
std::string header(std::uint64_t length) {
    std::string out(kIndexMagic);
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    return out;
}

// A file of the given metadata followed by `vectors` vectors of `fill`.
std::string file_of(std::string_view json, std::size_t vectors, float fill = 0.25f) {
    // The length given here is the true one, so a fault in such a file lies in the metadata or the
    // vectors, not in the header.
    std::string out = header(json.size());
    out.append(json);
    const std::vector<float> values(kVectorSize * vectors, fill);
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    return out;
}

// The pages are pasted in as they are, without the outer braces: an empty text gives "pages":{},
// and several pages need their own commas.
std::string metadata(std::string_view pages) {
    return "{\"model_revision\":\"" + std::string(kRevision) + "\",\"pages\":{" +
           std::string(pages) + "}}";
}

// One page "p" with a page vector and one passage: 2 vectors.
constexpr std::string_view kPage =
    R"("p":{"has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[{"pos":0,"heading":"","excerpt":"e"}]})";

// The raw bytes of all vectors, each after its page's name, in the order the file stores them. A
// vector is 384 floats of 4 bytes, which makes the 1536.
std::string bits(const Index& index) {
    std::string out;
    for (const auto& [name, page] : index.pages) {
        out += name;
        if (page.vector) out.append(reinterpret_cast<const char*>(page.vector->data()), 1536);
        for (const auto& chunk : page.chunks)
            out.append(reinterpret_cast<const char*>(chunk.vector.data()), 1536);
    }
    return out;
}

TEST(IndexFile, RoundTripKeepsEveryBit) {
    const Index index = sample_index();
    const auto bytes = written(index);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto read = Index::read(*bytes);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, index);
    EXPECT_EQ(bits(*read), bits(index));  // == does not tell -0 from 0
    // Writing again what was read must give the same file, so reading loses nothing that the
    // writer puts down.
    EXPECT_EQ(written(*read), bytes);
}

TEST(IndexFile, WritesCompactMetadataAndVectorsInPageNameOrder) {
    const auto bytes = written(sample_index());
    ASSERT_TRUE(bytes);
    std::uint64_t length = 0;
    // The length follows the 8 bytes of magic, and the metadata starts at 16, right after it.
    std::memcpy(&length, bytes->data() + 8, 8);
    const std::string json = bytes->substr(16, length);
    EXPECT_EQ(bytes->substr(0, 8), "TWIDX002");
    EXPECT_TRUE(json.starts_with(
        R"({"model_revision":"761b726dd34fb83930e26aab4e9ac3899aa1fa78","pages":{"B":{"has_vector":true,"hash":"bbbb)"))
        << json.substr(0, 120);
    EXPECT_NE(
        json.find(
            R"("modified":-5,"size":9223372036854775807,"chunks":[{"pos":0,"heading":"","excerpt":"alpha \"quoted\"\\ \u0001\ttab"}]})"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("pos":18446744073709551615,"heading":"Two")"), std::string::npos);
    EXPECT_NE(json.find(R"("c":{"has_vector":false,"hash":"cccc)"), std::string::npos);
    // B's page vector comes first, then its two passages, then a's.
    ASSERT_EQ(bytes->size(), 16 + length + 1536 * 5);
    float first = 1;
    std::memcpy(&first, bytes->data() + 16 + length, 4);
    // B's first value is -0, which compares equal to 0, so only the sign bit can show it.
    EXPECT_TRUE(std::signbit(first));
    float fourth = 0;
    // Three vectors of B come first, so a's page vector begins 3 * 1536 = 4608 bytes into the
    // vectors; its first value is the seed 1.
    std::memcpy(&fourth, bytes->data() + 16 + length + 3 * 1536, 4);
    EXPECT_EQ(fourth, 1.0f);
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The name of page `i` of many_pages.
std::string many_name(std::size_t i) {
    // The quotes, the backslash and the control character force escapes in the keys too. The map
    // sorts these names as text, so of 300 pages the last is number 99 and not 299.
    return "notes/\xc3\xa9t\xc3\xa9 \"" + std::to_string(i) + "\"\\\x1f";
}

// Many pages whose texts need every kind of escape, with multi-byte
// characters where the metadata is cut into pieces; `bad_heading` adds a
// heading that is not valid UTF-8.
Index many_pages(std::size_t count, bool bad_heading = false) {
    Index index;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        auto& page = index.pages[many_name(i)];
        page.vector = vec(static_cast<float>(i));
        page.hash = std::string(64, "0123456789abcdef"[i % 16]);
        page.modified = static_cast<std::int64_t>(i) * 1'000'003 - 500'000'000;
        page.size = static_cast<std::int64_t>(i * i);
        // Pages have 0, 1 or 2 passages in turn, so the number of vectors differs from page to
        // page and a wrong offset cannot go unnoticed. For 400 pages this makes 399 passages.
        for (std::size_t c = 0; c < i % 3; ++c) {
            // The shift is 0 for the first passage and 40 for the second, so page 2 has the
            // positions 2 and 2,199,023,255,552, short and long numbers in the metadata. The text
            // is 12 characters taken 50 times, 600 in all and within the limit.
            page.chunks.push_back(passage(i << (c * 40), "H\t" + n,
                                          repeated("caf\xc3\xa9 \xf0\x9f\x93\x9d\n\r\b\f\x01<", 50),
                                          static_cast<float>(i + c)));
        }
    }
    // Page 1 is the first with a passage, since page 0 has none; at() would throw if that changed.
    if (bad_heading) index.pages.at(many_name(1)).chunks.at(0).heading = "\xff\xc3(";
    return index;
}

// What Index::write sends down a pipe, read as it comes: the file's bytes
// in order, written without positioning. The metadata's length is not put
// into its place: a pipe cannot seek, and the write fails with that error
// once every byte is sent.
std::pair<std::string, std::string> written_to_pipe(const Index& index) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"", "pipe failed"};
    common::UniqueFd reader(ends[0]);
    common::UniqueFd writer(ends[1]);
    std::string bytes;
    // A pipe holds only a limited amount, so the write would block for good without a thread that
    // reads at the same time.
    std::thread drain([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    });
    const auto done = index.write(writer.get());
    // The reading thread sees the end only when the write end is closed; joining it before that
    // would never return.
    writer.close_now();
    drain.join();
    return {bytes, done ? "written" : done.error().text};
}

TEST(IndexFile, FilesGetTheBytesWrittenInOrder) {
    for (const bool bad_heading : {false, true}) {
        const Index index = many_pages(400, bad_heading);
        const auto file = written(index);
        ASSERT_TRUE(file) << file.error();
        // The 400 page vectors and 399 passage vectors alone take 799 * 1536 = 1,227,264 bytes,
        // which is over the 1,048,576 asked for here.
        ASSERT_GT(file->size(), 1u << 20);  // several pieces in every part
        auto [piped, error] = written_to_pipe(index);
        EXPECT_EQ(error, common::IoError::from_errno(ESPIPE).text);
        ASSERT_EQ(piped.size(), file->size());
        // The pipe never got the true length, so it is copied from the file; every other byte has
        // to match by itself.
        std::memcpy(piped.data() + 8, file->data() + 8, 8);
        // The comparison is made inside EXPECT_TRUE so that a mismatch does not print more than a
        // megabyte of bytes.
        EXPECT_TRUE(piped == *file) << "bad heading: " << bad_heading;
        const auto read = Index::read(*file);
        ASSERT_TRUE(read) << read.error().text;
        // The invalid heading still has to give a readable file, but it is not expected back as it
        // was, so equality is checked for the other index only.
        if (!bad_heading) {
            EXPECT_EQ(*read, index);
            EXPECT_EQ(bits(*read), bits(index));
        }
    }
}

// A write that fails at any point answers the system's error, and the
// threads writing parts of the file stop and are joined. Each case runs in
// a child, with SIGPIPE and SIGXFSZ ignored and files limited to
// `size_limit` bytes.
TEST(IndexFile, FailedWritesAnswerTheSystemsError) {
    test::TempDir dir;
    const auto file = dir.path() / "index.bin";
    // None of the opens below creates the file, so it has to exist beforehand.
    std::ofstream(file).put('x');
    const auto pipe_without_reader = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return common::UniqueFd();
        ::close(ends[0]);
        return common::UniqueFd(ends[1]);
    };
    const auto open_file = [&](int flags) {
        // The file is opened only when a case runs, in the child. By then the call of open_file is
        // over, so the flags are copied, while the path outlives all cases and is held by
        // reference.
        return [&file, flags] { return common::UniqueFd(::open(file.c_str(), flags | O_CLOEXEC)); };
    };
    // About 0.4 MiB of metadata, then 0.9 MiB of vectors.
    struct Case {
        const char* name;
        std::function<common::UniqueFd()> open;
        int error;
        rlim_t size_limit = RLIM_INFINITY;
        bool bad_heading = false;
    };
    const Case cases[] = {
        {"a device without room", [] { return common::UniqueFd(::open("/dev/full", O_WRONLY)); },
         ENOSPC},
        {"a pipe whose reader is gone", pipe_without_reader, EPIPE},
        {"a file open for reading only", open_file(O_RDONLY), EBADF},
        {"a file cut off in the metadata", open_file(O_WRONLY | O_TRUNC), EFBIG, 40'000},
        {"a file cut off in the vectors", open_file(O_WRONLY | O_TRUNC), EFBIG, 1'000'000},
        {"a file written in order, cut off", open_file(O_WRONLY | O_TRUNC), EFBIG, 1'000'000, true},
    };
    for (const auto& c : cases) {
        // The 300 pages have 300 passages, so 600 vectors of 1536 bytes make 921,600 bytes. A
        // limit of 40,000 therefore ends inside the metadata and one of 1,000,000 inside the
        // vectors.
        const Index index = many_pages(300, c.bad_heading);
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            ::signal(SIGXFSZ, SIG_IGN);
            // The hard limit is lowered too, and an unprivileged process cannot raise it again,
            // which is one reason for a child per case. With the signal ignored, a write past the
            // limit fails with EFBIG instead of ending the process.
            const rlimit limit{c.size_limit, c.size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // No exception may leave this block: the child would go on with the parent's loop and
            // run the remaining tests a second time. Leaving through _exit also skips destructors,
            // so the child does not clean up what the parent still uses.
            try {
                const common::UniqueFd fd = c.open();
                const auto done = index.write(fd.get());
                // The limit on file sizes does not apply to pipes, so the answer gets through even
                // in the cases that are cut off.
                common::write_all(report[1], done ? "written" : done.error().text);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(report[1]);
        // The parent's own copy of the write end is closed by now, so the loop ends once the child
        // has exited. Reading comes before waiting, so the child can never be stuck on a full
        // pipe.
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A crash in the child, or an exception caught there, shows here; a thread that is never
        // joined would keep the loop above waiting.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(text, common::IoError::from_errno(c.error).text) << c.name;
    }
}

TEST(IndexFile, EmptyIndexIsHeaderAndMetadataOnly) {
    const auto bytes = written(Index{});
    ASSERT_TRUE(bytes);
    const std::string json = metadata("");
    EXPECT_EQ(*bytes, header(json.size()) + json);
    EXPECT_EQ(Index::read(*bytes).value(), Index{});
}

// The fixture of the end-to-end tests is what the writer makes of this index.
TEST(IndexFile, WriterStillWritesTheSharedFixture) {
    Index index;
    auto& page = index.pages["notes"];
    page.vector = vec(0.5f);
    page.hash = std::string(64, 'f');
    page.modified = 1'765'000'000'000;
    page.size = 12;
    page.chunks = {passage(0, "A", "# A", 0.25f), passage(4, "B", "# B\ntext", 0.75f)};
    // Only the hash is set, so the fixture also covers a page without vector, passages, time or
    // size.
    index.pages["empty"].hash = std::string(64, 'e');
    std::ifstream in(std::string(TW_FIXTURES_DIR) + "/semantic_search/index.bin", std::ios::binary);
    std::stringstream fixture;
    fixture << in.rdbuf();
    // If the fixture cannot be opened its text is empty, which fails the comparison instead of
    // passing unseen.
    EXPECT_EQ(written(index).value(), fixture.str());
}

TEST(IndexFile, DamagedFilesAreRefusedWithTheirText) {
    constexpr std::string_view kInvalid = "Invalid semantic search cache";
    const std::string good = file_of(metadata(kPage), 2);
    const std::string with_page = metadata(kPage);
    std::string nan_vector = good;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last four bytes are the final value of the passage's vector, so a check that stops early
    // would miss it.
    std::memcpy(nan_vector.data() + nan_vector.size() - 4, &nan, 4);
    std::string infinite = good;
    const float inf = -std::numeric_limits<float>::infinity();
    // Byte 100 of the vectors is value 25 of the page vector, and it is negative infinity, so both
    // signs and both kinds of vector get checked across the tests.
    std::memcpy(infinite.data() + 16 + with_page.size() + 100, &inf, 4);
    std::string foreign_magic = good;
    foreign_magic[7] = '1';
    // These files have no vectors, only a false length. In 64 bits, 16 + (2^64 - 9) wraps to 7 and
    // 16 + (2^64 - 16) to 0, so a reader that adds before comparing would take either length as
    // fitting.
    const auto with_l = [&](std::uint64_t length) { return header(length) + with_page; };
    const auto page_with = [](std::string_view fields) {
        return metadata(std::string(R"("p":{)") + std::string(fields) + "}");
    };
    std::string many_pages;
    // Counting from 0 to 10,000 inclusive gives 10,001 pages, one over the limit, and the
    // six-digit names are all different, so no duplicate is reported first.
    for (int i = 0; i <= 10'000; ++i)
        many_pages += (i ? ",\"" : "\"") + std::to_string(100000 + i) +
                      R"(":{"has_vector":false,"hash":"","modified":0,"size":0,"chunks":[]})";
    std::string many_passages;
    // These 20,001 passages and their page need 20,002 vectors, the number their case supplies, so
    // the file's size is right and only the count is at fault.
    for (int i = 0; i <= 20'000; ++i)
        many_passages += (i ? "," : "") + std::string(R"({"pos":0,"heading":"","excerpt":""})");

    struct Case {
        const char* name;
        std::string file;
        std::string error;  // empty: accepted
    };
    // The second argument of file_of is the number of vectors that the metadata calls for, so that
    // a refusal comes from the named fault and not from the size. The duplicate page, for example,
    // has 2 * 2 = 4.
    const Case cases[] = {
        {"valid", good, ""},
        {"empty file", "", std::string(kInvalid)},
        {"shorter than the header", good.substr(0, 15), std::string(kInvalid)},
        {"another magic", foreign_magic, std::string(kInvalid)},
        {"one byte short", good.substr(0, good.size() - 1), std::string(kInvalid)},
        {"one byte long", good + '\0', std::string(kInvalid)},
        {"L beyond the end", with_l(with_page.size() + 1), std::string(kInvalid)},
        {"L near 2^64", with_l(std::numeric_limits<std::uint64_t>::max() - 8),
         std::string(kInvalid)},
        {"L wrapping 16 + L to 0", with_l(std::numeric_limits<std::uint64_t>::max() - 15),
         std::string(kInvalid)},
        {"foreign revision",
         file_of(R"({"model_revision":"761b726dd34fb83930e26aab4e9ac3899aa1fa79","pages":{}})", 0),
         std::string(kInvalid)},
        {"NaN", nan_vector, std::string(kInvalid)},
        {"infinity", infinite, std::string(kInvalid)},
        {"page without vector but with a passage",
         file_of(
             page_with(
                 R"("has_vector":false,"hash":"h","modified":1,"size":2,"chunks":[{"pos":0,"heading":"","excerpt":"e"}])"),
             1),
         std::string(kInvalid)},
        {"excerpt of 1201 characters",
         file_of(
             page_with(
                 R"("has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[{"pos":0,"heading":"","excerpt":")" +
                 std::string(1201, 'x') + "\"}]"),
             2),
         std::string(kInvalid)},
        {"excerpt of 1200 characters",
         file_of(
             page_with(
                 R"("has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[{"pos":0,"heading":"","excerpt":")" +
                 std::string(1200, 'x') + "\"}]"),
             2),
         ""},
        {"10,001 pages", file_of(metadata(many_pages), 0), std::string(kInvalid)},
        {"20,001 passages",
         file_of(page_with(R"("has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[)" +
                           many_passages + "]"),
                 20'002),
         std::string(kInvalid)},
        {"duplicate key in a passage",
         file_of(
             page_with(
                 R"("has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[{"pos":0,"pos":1,"heading":"","excerpt":"e"}])"),
             2),
         "duplicate field `pos`"},
        {"duplicate page", file_of(metadata(std::string(kPage) + "," + std::string(kPage)), 4),
         "duplicate field `p`"},
        {"missing hash",
         file_of(page_with(R"("has_vector":false,"modified":1,"size":2,"chunks":[])"), 0),
         "missing field `hash`"},
        {"missing revision", file_of(R"({"pages":{}})", 0), "missing field `model_revision`"},
        {"modified as a float",
         file_of(page_with(R"("has_vector":false,"hash":"h","modified":1.5,"size":2,"chunks":[])"),
                 0),
         "invalid type: floating point `1.5`, expected i64"},
        {"size beyond i64",
         file_of(
             page_with(
                 R"("has_vector":false,"hash":"h","modified":1,"size":9223372036854775808,"chunks":[])"),
             0),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"negative pos",
         file_of(
             page_with(
                 R"("has_vector":true,"hash":"h","modified":1,"size":2,"chunks":[{"pos":-1,"heading":"","excerpt":"e"}])"),
             2),
         "invalid value: integer `-1`, expected u64"},
        {"hash as a number",
         file_of(page_with(R"("has_vector":false,"hash":7,"modified":1,"size":2,"chunks":[])"), 0),
         "invalid type: integer `7`, expected a string"},
        {"metadata as an array", file_of("[]", 0),
         "invalid type: sequence, expected struct Metadata"},
        {"unknown keys ignored, any order",
         file_of(
             R"({"pages":{"p":{"chunks":[],"x":{"y":[1,{"z":null}]},"size":0,"modified":0,"hash":"","has_vector":false}},"extra":[[]],"model_revision":")" +
                 std::string(kRevision) + "\"}",
             0),
         ""},
        {"white space after the metadata", file_of(with_page + " \t\r\n", 2), ""},
        {"other bytes after the metadata", file_of(with_page + " x", 2), "parse error"},
        {"truncated metadata", file_of(with_page.substr(0, with_page.size() - 1), 2),
         "parse error"},
        {"nested too deep",
         file_of(metadata(R"("p":{"x":)" + std::string(200, '[') + std::string(200, ']') + "}"), 0),
         "recursion limit exceeded"},
    };
    // The file reader, which reads the vectors straight into the index,
    // answers as the reader of bytes in memory does.
    test::TempDir dir;
    const auto from_file = [&](const std::string& bytes) {
        const auto file = dir.path() / "index.bin";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return index_file::read(file);
    };
    for (const auto& c : cases) {
        for (const auto& read : {Index::read(c.file), from_file(c.file)}) {
            if (c.error.empty()) {
                // GoogleTest evaluates the streamed part only when the check fails, so error() is
                // not called on a result that holds a value.
                EXPECT_TRUE(read) << c.name << ": " << read.error().text;
                continue;
            }
            ASSERT_FALSE(read) << c.name;
            // Syntax errors, wrong types and broken limits share one kind, so callers need not
            // look at the text to know that a file is damaged.
            EXPECT_EQ(read.error().kind, common::IoErrorKind::InvalidData) << c.name;
            // The general text has to match whole; a parser's message is only searched for, since
            // it may carry more around it, such as a position.
            if (c.error == kInvalid) {
                EXPECT_EQ(read.error().text, c.error) << c.name;
            } else {
                EXPECT_NE(read.error().text.find(c.error), std::string::npos)
                    << c.name << ": " << read.error().text;
            }
        }
    }
}

TEST(IndexFile, InvalidIndexesAreRefusedBeforeAnyByteIsWritten) {
    const auto with = [](auto change) {
        Index index = sample_index();
        change(index);
        return index;
    };
    const auto many_with = [](auto change) {
        Index index = many_pages(300);
        change(index);
        return index;
    };
    struct Case {
        const char* name;
        Index index;
        // What valid_index answers, which can differ from what write does: the size of the file is
        // known only to write, so the index beyond 256 MiB is valid and still refused.
        bool within_limits = false;
    };
    Case cases[] = {
        {"short page vector", with([](Index& i) { i.pages["a"].vector->pop_back(); })},
        {"passage without vector", with([](Index& i) { i.pages["a"].chunks[0].vector.clear(); })},
        {"NaN", with([](Index& i) { i.pages["B"].chunks[1].vector[383] = NAN; })},
        {"infinity", with([](Index& i) { i.pages["a"].vector->at(7) = INFINITY; })},
        {"no page vector but passages", with([](Index& i) { i.pages["a"].vector.reset(); })},
        {"passage of 1201 characters",
         with([](Index& i) { i.pages["a"].chunks[0].text = std::string(1201, 'x'); })},
        {"passage of 1201 characters of mixed widths", with([](Index& i) {
             // 600 characters of two bytes, one of four and 600 of one byte make 1,201 characters,
             // one too many.
             i.pages["a"].chunks[0].text =
                 repeated("\xc3\xa9", 600) + "\xf0\x9f\x93\x9d" + std::string(600, 'x');
         })},
        {"10,001 pages", with([](Index& i) {
             // Indexing creates an empty page for each number, and the loop stops at 10,001 pages,
             // with the three of the sample included.
             for (int n = 0; i.pages.size() <= 10'000; ++n) i.pages[std::to_string(n)];
         })},
        {"20,001 passages", with([](Index& i) {  // two more are B's
             // With B's two passages this makes 19,999 + 2 = 20,001.
             i.pages["a"].chunks.resize(20'000 - 1, passage(0, "", "t", 1));
         })},
        // Control characters are written as six bytes each: 45 MiB of them
        // make metadata beyond the 256 MiB cap.
        {"file beyond 256 MiB",
         with([](Index& i) { i.pages["c"].hash = std::string(45 << 20, '\x01'); }), true},
        // Many pages are checked in parts at once: faults in the last part,
        // and passages within the limit in each part but not in all.
        {"NaN in the last of many pages",
         many_with([](Index& i) { i.pages.rbegin()->second.vector->at(5) = NAN; })},
        {"passage of 1201 characters among many pages", many_with([](Index& i) {
             // Page 250 has a passage because 250 % 3 is 1; a number divisible by 3 would have
             // none and at(0) would throw.
             i.pages.at(many_name(250)).chunks.at(0).text = std::string(1201, 'x');
         })},
        {"20,001 passages over many pages", many_with([](Index& i) {
             // 67 passages on each of 300 pages make 20,100, while no single page comes near the
             // limit.
             for (auto& [name, page] : i.pages) page.chunks.resize(67, passage(0, "", "t", 1));
         })},
    };
    for (auto& c : cases) {
        EXPECT_EQ(valid_index(c.index), c.within_limits) << c.name;
        // The general text also proves that nothing was written, because written answers with
        // another text when the file has grown.
        EXPECT_EQ(written(c.index), std::unexpected(std::string(kInvalidCache))) << c.name;
    }
    EXPECT_TRUE(valid_index(
        with([](Index& i) { i.pages["a"].chunks.resize(20'000 - 2, passage(0, "", "t", 1)); })));
    // Characters are counted, not bytes: 1,200 of them in 2,999 bytes fit.
    EXPECT_TRUE(valid_index(with([](Index& i) {
        // The sum is 1 + 599 + 600 = 1,200 characters, in 1 + 1,198 + 1,800 bytes.
        i.pages["a"].chunks[0].text =
            "x" + repeated("\xc3\xa9", 599) + repeated("\xe2\x82\xac", 600);
    })));
}

TEST(IndexFile, ReadingAFileRefusesOneBeyondTheCapWithoutReadingIt) {
    test::TempDir dir;
    const auto big = dir.path() / "big.bin";
    std::ofstream(big).put('x');
    fs::resize_file(big, kMaxIndexFileBytes + 1);  // sparse: nothing to read
    EXPECT_EQ(index_file::read(big).error().text, kInvalidCache);
    // A missing file keeps its own kind, so callers can tell a first start from a damaged cache.
    EXPECT_EQ(index_file::read(dir.path() / "missing.bin").error().kind,
              common::IoErrorKind::NotFound);
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
    // gives 0, which matches none of the expected modes.
    return info.st_mode & 07777;
}

TEST(IndexFile, SaveRenamesOnlyCurrentWorkAndKeepsFilesPrivate) {
    test::TempDir root;
    // Neither of the two folders exists yet, so save has to create both.
    const auto dir = root.path() / "data" / "semantic-search-v1";
    const Index index = sample_index();
    const auto write = [&](int fd) { return index.write(fd); };
    const auto final_path = index_file::path(dir, "space-1");
    EXPECT_EQ(final_path.filename().string().size(), 64u + 4u);

    ASSERT_EQ(index_file::save(dir, "space-1", write, [] { return true; }),
              index_file::Saved::Replaced);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(final_path), 0600u);
    EXPECT_EQ(index_file::read(final_path).value(), index);
    // The new file is built under this name beside the final one and then renamed, so it must be
    // gone after every outcome: saved, discarded or refused.
    auto partial = final_path;
    partial.replace_extension("partial");
    EXPECT_FALSE(fs::exists(partial));

    // Work that is no longer current leaves the previous file as it was.
    Index other;
    // The empty index is valid and writes without error, so only the answer of the last argument
    // can cause the discard.
    const auto write_other = [&](int fd) { return other.write(fd); };
    ASSERT_EQ(index_file::save(dir, "space-1", write_other, [] { return false; }),
              index_file::Saved::Discarded);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(index_file::read(final_path).value(), index);

    // A refused index is not saved either.
    Index invalid = index;
    // The passages stay without a page vector, which the writer refuses; the work counts as
    // current this time, so the error comes from writing alone.
    invalid.pages["a"].vector.reset();
    const auto write_invalid = [&](int fd) { return invalid.write(fd); };
    EXPECT_EQ(index_file::save(dir, "space-1", write_invalid, [] { return true; }).error().text,
              kInvalidCache);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(index_file::read(final_path).value(), index);
}

TEST(IndexFile, ObsoleteFileGoesOnceTheIndexFileExists) {
    test::TempDir root;
    const auto dir = root.path();
    auto obsolete = index_file::path(dir, "s");
    obsolete.replace_extension("json");
    root.write(obsolete.filename().string(), "{}");
    index_file::remove_obsolete(dir, "s");
    EXPECT_TRUE(fs::exists(obsolete));  // no index file yet
    // One byte is no valid index, but that does not matter here: the file only has to exist, its
    // content is not checked.
    root.write(index_file::path(dir, "s").filename().string(), "x");
    index_file::remove_obsolete(dir, "s");
    EXPECT_FALSE(fs::exists(obsolete));
    index_file::remove_obsolete(dir, "s");  // not found: silent

    fs::create_directory(obsolete);
    // A directory with something in it cannot be removed by a plain remove, whoever runs the test,
    // so this forces the failure. It is logged and the call returns normally.
    root.write((obsolete.filename() / "inner").string(), "x");
    test::LogCapture log;
    index_file::remove_obsolete(dir, "s");
    EXPECT_TRUE(fs::exists(obsolete));
    EXPECT_NE(log.text().find("Could not remove obsolete semantic search cache: "),
              std::string::npos);
}

}  // namespace
}  // namespace tw::desktop::semantic_search
