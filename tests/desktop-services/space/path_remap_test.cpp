#include "desktop-services/space/path_remap.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-common/space/disk.hpp"
#include "support/memory_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::space {
namespace {

using common::SpaceError;

class MetaOverlay : public testing::Test {
protected:
    MetaOverlay() {
        inner->put("CONFIG.md", "meta config");
        inner->put("a.md", "page a");
        inner->put("METACONFIG.md", "stray file");
        inner->put("sub/CONFIG.md", "nested config");
    }

    std::shared_ptr<test::MemorySpace> inner = std::make_shared<test::MemorySpace>();
    PathRemapSpacePrimitives layer{{{"METACONFIG.md", "CONFIG.md"}}, inner};
};

TEST_F(MetaOverlay, ListsConfigOnlyUnderTheExposedNameAllReadOnly) {
    auto list = layer.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& meta : *list) {
        names.push_back(meta.name);
        EXPECT_EQ(meta.perm, "ro") << meta.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"METACONFIG.md", "a.md", "sub/CONFIG.md"}));
    EXPECT_EQ((*list)[0].size, static_cast<std::int64_t>(std::string("meta config").size()));
}

struct ReadCase {
    std::string name;
    std::optional<std::string> content;  // nullopt: NotFound
    std::string listed_as;
};

TEST_F(MetaOverlay, ReadsMapNamesInwardAndMetadataOutward) {
    const std::vector<ReadCase> cases = {
        {"METACONFIG.md", "meta config", "METACONFIG.md"},
        {"CONFIG.md", std::nullopt, ""},  // the inner name is hidden under its own name
        {"a.md", "page a", "a.md"},
        {"sub/CONFIG.md", "nested config", "sub/CONFIG.md"},  // rules match whole names only
        {"config.md", std::nullopt, ""},
        {"missing.md", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto meta = layer.get_file_meta(c.name);
        auto whole = layer.read_file(c.name);
        auto part = layer.read_file_range(c.name, 1, 3);
        if (!c.content) {
            for (const auto* error : {meta ? nullptr : &meta.error(), whole ? nullptr : &whole.error(),
                                      part ? nullptr : &part.error()}) {
                ASSERT_NE(error, nullptr) << c.name;
                EXPECT_EQ(error->kind(), SpaceError::Kind::NotFound) << c.name;
            }
            continue;
        }
        ASSERT_TRUE(meta && whole && part) << c.name;
        EXPECT_EQ(meta->name, c.listed_as);
        EXPECT_EQ(meta->perm, "ro");
        EXPECT_EQ(whole->data, *c.content);
        EXPECT_EQ(whole->meta, *meta);
        EXPECT_EQ(part->data, c.content->substr(1, 3));
        EXPECT_EQ(part->meta, *meta);
    }
}

TEST_F(MetaOverlay, RefusesEveryChangeWithoutReachingTheInnerSpace) {
    for (std::string name : {"a.md", "METACONFIG.md", "CONFIG.md", "new.md"}) {
        auto written = layer.write_file(name, "x", std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), SpaceError::write_error("Cannot write file " + name + ": read-only meta layer"));
        auto deleted = layer.delete_file(name);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error(), SpaceError::write_error("Cannot delete file " + name + ": read-only meta layer"));
    }
    EXPECT_EQ(inner->writes(), 0);
    EXPECT_EQ(inner->deletes(), 0);
    EXPECT_EQ(inner->content("a.md"), "page a");
}

TEST_F(MetaOverlay, PassesInnerErrorsOnUnchanged) {
    const auto io = SpaceError::io(common::IoError::custom(common::IoErrorKind::Other, "disk gone"));
    inner->fail_name("CONFIG.md", io);
    EXPECT_EQ(layer.read_file("METACONFIG.md").error(), io);
    EXPECT_EQ(layer.read_file_range("a.md", 4, 3).error(), common::range_read_error("a.md"));

    inner->fail_listing(io);
    EXPECT_EQ(layer.fetch_file_list().error(), io);
}

// The composition's own shape: the rule over the meta space's folder.
TEST(MetaFolderOnDisk, ShowsConfigAsMetaconfigAndNothingElseChanges) {
    tw::test::TempDir meta;
    meta.write("CONFIG.md", "meta config");
    meta.write("a.md", "page a");
    meta.write("METACONFIG.md", "stray file");
    auto disk = common::space::DiskSpacePrimitives::create(meta.path(), "");
    ASSERT_TRUE(disk.has_value());
    PathRemapSpacePrimitives layer({{"METACONFIG.md", "CONFIG.md"}}, *disk);

    auto list = layer.fetch_file_list();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> names;
    for (const auto& m : *list) names.push_back(m.name + ":" + m.perm);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"METACONFIG.md:ro", "a.md:ro"}));
    EXPECT_EQ(layer.read_file("METACONFIG.md")->data, "meta config");
    EXPECT_EQ(layer.get_file_meta("CONFIG.md").error(), SpaceError::not_found());
    EXPECT_EQ(layer.write_file("a.md", "x", std::nullopt).error().kind(), SpaceError::Kind::WriteError);
    EXPECT_EQ(meta.read("a.md"), "page a");
    EXPECT_EQ(meta.read("METACONFIG.md"), "stray file");
}

}  // namespace
}  // namespace tw::desktop::space
