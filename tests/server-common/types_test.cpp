/*
 * Pins down the shared space types: the wording of errors, the JSON form of file metadata, and a
 * wrapper that forwards operations to an inner space. Metadata is written to text, parsed by the
 * strict JSON reader and only then turned back into a FileMeta, so a refusal can come from either
 * of the last two steps. The wrapper is tested with a small fixed space beneath a layer that
 * counts reads.
 */
#include "server-common/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "server-common/strict_json.hpp"

namespace tw::common {
namespace {

TEST(SpaceErrorMessage, FixedTexts) {
    struct Case {
        SpaceError error;
        std::string expected;
    };
    // Some texts carry a detail given by the caller after a fixed prefix, and others are complete
    // in themselves. range_read_error is an ordinary I/O error, which is why its text starts with
    // "IO error: ".
    const Case cases[] = {
        {SpaceError::not_found(), "Not found"},
        {SpaceError::path_outside_root(), "Path not in space"},
        {SpaceError::unauthorized(), "Unauthorized"},
        {SpaceError::write_error("a.md: disk full"), "Could not write file: a.md: disk full"},
        {SpaceError::read_only("a.md"), "Read-only: a.md"},
        {SpaceError::io(IoError::custom(IoErrorKind::Other, "boom")), "IO error: boom"},
        {SpaceError::precondition_failed(), "Precondition failed"},
        {SpaceError::reconcile_ineligible(), "Reconcile ineligible"},
        {range_read_error("x.md"), "IO error: could not read requested range from x.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(SpaceErrorMessage, RangeErrorIsUnexpectedEof) {
    auto e = range_read_error("x.md");
    ASSERT_EQ(e.kind(), SpaceError::Kind::Io);
    // Asserted before the optional is dereferenced below, since reading an empty one would be
    // undefined.
    ASSERT_TRUE(e.io_error().has_value());
    EXPECT_EQ(e.io_error()->kind, IoErrorKind::UnexpectedEof);
}

TEST(IoErrorText, OsErrorsCarryTheCode) {
    auto e = IoError::from_errno(ENOENT);
    EXPECT_EQ(e.kind, IoErrorKind::NotFound);
    EXPECT_EQ(e.os_code, ENOENT);
    // Only the ending is compared, which leaves the wording before it open; ENOENT is 2 on Linux.
    // EIO, below, has no kind of its own and falls into Other.
    EXPECT_TRUE(e.text.ends_with(" (os error 2)")) << e.text;
    EXPECT_EQ(IoError::from_errno(EACCES).kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(IoError::from_errno(EIO).kind, IoErrorKind::Other);
}

TEST(FileMetaJson, WritesKeysInOrderCompactly) {
    // The values follow the field order of the struct, which is also the key order of the text: -5
    // is created and 42 is size. Times before zero are written as plain negative numbers.
    FileMeta m{"a/b.md", -5, 1700000000123, "text/markdown", 42, "rw"};
    EXPECT_EQ(
        file_meta_to_json_text(m),
        R"({"name":"a/b.md","created":-5,"lastModified":1700000000123,"contentType":"text/markdown","size":42,"perm":"rw"})");
}

TEST(FileMetaJson, RoundTrips) {
    // The three numbers differ, so two fields swapped on the way out or back would show up in the
    // comparison.
    FileMeta m{"x.md", 1, 2, "text/markdown", 3, "ro"};
    auto parsed = json::parse_strict(file_meta_to_json_text(m));
    ASSERT_TRUE(parsed);
    auto back = file_meta_from_json(*parsed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(FileMetaJson, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Key order does not matter and unknown keys are ignored, but a missing perm is refused. Size
    // must be a whole number in signed 64-bit range: 9223372036854775808 is one too large, while
    // the smallest signed value is accepted for created.
    const Case cases[] = {
        {R"({"perm":"rw","size":1,"contentType":"t","lastModified":2,"created":3,"name":"n"})",
         true},
        {R"({"name":"n","created":3,"lastModified":2,"contentType":"t","size":1,"perm":"rw","extra":[1]})",
         true},
        {R"({"name":"n","created":3,"lastModified":2,"contentType":"t","size":1})",
         false},  // no perm
        {R"({"name":"n","created":3,"lastModified":2,"contentType":"t","size":1.5,"perm":"rw"})",
         false},
        {R"({"name":"n","created":3,"lastModified":2,"contentType":"t","size":"1","perm":"rw"})",
         false},
        {R"({"name":"n","created":3,"lastModified":2,"contentType":"t","size":9223372036854775808,"perm":"rw"})",
         false},
        {R"({"name":"n","created":-9223372036854775808,"lastModified":2,"contentType":"t","size":0,"perm":"rw"})",
         true},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_strict(c.text);
        // Every text must get through the parser first, so that a refusal below comes from
        // file_meta_from_json. The oversized number passes here because it still fits an unsigned
        // 64-bit value.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(file_meta_from_json(*parsed).has_value(), c.ok) << c.text;
    }
}

TEST(FileMetaJson, DuplicateKeyRefusedByStrictReader) {
    auto parsed = json::parse_strict(R"({"name":"a","name":"b"})");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("duplicate field `name`"), std::string::npos);
}

// A decorator built on the wrapper changes only what it overrides.
class CountingReads : public SpacePrimitivesWrapper {
  public:
    using SpacePrimitivesWrapper::SpacePrimitivesWrapper;
    SpaceResult<FileData> read_file(std::string_view name) override {
        ++reads;
        // The qualified name calls the base version, which forwards to the inner space; an
        // unqualified call would recurse into this override.
        return SpacePrimitivesWrapper::read_file(name);
    }
    int reads = 0;
};

// A fixed space holding the single file a.md, with no state that changes. Writes and ranged reads
// fail whatever the name, and deletion reports success without removing the file, so each
// operation gives a result that can be recognised through a wrapper.
class OneFile : public SpacePrimitives {
  public:
    SpaceResult<std::vector<FileMeta>> fetch_file_list() override {
        return std::vector<FileMeta>{meta()};
    }
    SpaceResult<FileMeta> get_file_meta(std::string_view name) override {
        if (name != "a.md") return std::unexpected(SpaceError::not_found());
        return meta();
    }
    SpaceResult<FileData> read_file(std::string_view name) override {
        if (name != "a.md") return std::unexpected(SpaceError::not_found());
        return FileData{"hello", meta()};
    }
    SpaceResult<FileData> read_file_range(std::string_view name, std::uint64_t,
                                          std::uint64_t) override {
        return std::unexpected(range_read_error(name));
    }
    SpaceResult<FileMeta> write_file(std::string_view name, std::string_view,
                                     const std::optional<FileMeta>&) override {
        return std::unexpected(SpaceError::read_only(std::string(name)));
    }
    SpaceResult<void> delete_file(std::string_view) override { return {}; }

  private:
    // The size of 5 matches the contents "hello" returned by read_file.
    static FileMeta meta() { return FileMeta{"a.md", 1, 2, "text/markdown", 5, "rw"}; }
};

TEST(SpacePrimitivesWrapper, ForwardsEveryOperation) {
    auto inner = std::make_shared<OneFile>();
    CountingReads layer(inner);
    EXPECT_EQ(layer.fetch_file_list()->size(), 1u);
    EXPECT_EQ(layer.get_file_meta("a.md")->size, 5);
    EXPECT_EQ(layer.read_file("a.md")->data, "hello");
    // The listing and the metadata lookup came before this, so a count of 1 shows that only
    // read_file passes through the counter.
    EXPECT_EQ(layer.reads, 1);
    // Errors must come through the layer unchanged, with the inner space's own text.
    EXPECT_EQ(layer.read_file_range("a.md", 0, 1).error().message(),
              "IO error: could not read requested range from a.md");
    EXPECT_EQ(layer.write_file("a.md", "x", std::nullopt).error().message(), "Read-only: a.md");
    EXPECT_TRUE(layer.delete_file("a.md").has_value());
}

}  // namespace
}  // namespace tw::common
