/*
 * Exercises an on-disk store that files content under its SHA-256 hash, against a temporary data
 * directory that is fresh for each test. The tests write through the store, then alter files,
 * sizes or modification times directly on disk, and check what the store returns or which file
 * names remain after pruning. Bases are pruned by a list of names to keep, safety copies by age
 * and total size.
 */
#include "desktop-services/sync/base_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>

#include "server-common/revision.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tw::desktop::sync {
namespace {

using Clock = std::chrono::system_clock;

class BaseStoreTest : public testing::Test {
  protected:
    // Declaration order matters: the environment value is built from this directory's path, and
    // the store is created last, once both are in place. Destruction runs in reverse.
    test::TempDir data;
    test::ScopedEnv env{"TW_APP_DATA", data.path().c_str()};
    std::shared_ptr<BaseStore> store = BaseStore::new_for_space("/notes/space");
};

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    // With the error code overload a missing directory yields an empty set instead of an
    // exception, so callers can't tell an absent directory from an empty one.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets access and modification time alike. A failed assertion here leaves only this helper, so the
// calling test records the failure but carries on.
void set_mtime(const std::filesystem::path& path, Clock::time_point when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                               {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(BaseStoreTest, StoresEachContentOnceUnderItsHash) {
    EXPECT_EQ(store->bases_dir(),
              data.path() / "sync" / (common::sha256_hex("/notes/space") + "_bases"));
    EXPECT_FALSE(std::filesystem::exists(store->bases_dir())) << "nothing is created up front";

    auto first = store->put_base("shared text");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, common::sha256_hex("shared text"));
    const auto path = store->bases_dir() / *first;
    // Moved an hour back so that a rewrite would show clearly as a newer time. The value is then
    // read back from disk, which keeps file system rounding out of the comparison.
    set_mtime(path, Clock::now() - std::chrono::hours(1));
    const auto before = std::filesystem::last_write_time(path);
    EXPECT_EQ(store->put_base("shared text"), first);
    EXPECT_EQ(std::filesystem::last_write_time(path), before) << "never rewritten";

    // Empty content is a valid base with its own zero-length file, not a failure.
    auto empty = store->put_base("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::filesystem::file_size(store->bases_dir() / *empty), 0u);
    EXPECT_EQ(names_in(store->bases_dir()), (std::set<std::string>{*first, *empty}))
        << "no temporary file is left";
    EXPECT_EQ(store->get_base(*first), "shared text");
}

TEST_F(BaseStoreTest, RefusesBasesThatDoNotMatchTheirName) {
    auto hash = store->put_base("line one\nline two\n");
    ASSERT_TRUE(hash);
    // A base cut short (or altered) under its old name.
    std::filesystem::resize_file(store->bases_dir() / *hash, 5);
    // The bases directory lies two levels below the data directory, so "../../outside.txt" reaches
    // this real file. The lookup must therefore be refused for its name, not for want of a file.
    data.write("outside.txt", "not a base");
    struct Case {
        const char* label;
        std::string hash;
    };
    const Case cases[] = {
        {"cut short", *hash},
        {"never stored", common::sha256_hex("other")},
        {"not a hash name", "../../outside.txt"},
        {"upper-case hex", common::sha256_hex("x").substr(0, 63) + "A"},
        {"empty", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(store->get_base(c.hash), std::nullopt) << c.label;
}

TEST_F(BaseStoreTest, PruneBasesKeepsOnlyReferencedNames) {
    const std::string kept = *store->put_base("kept");
    const std::string dropped = *store->put_base("dropped");
    // A leftover temporary file carries the hash inside a longer name, so it matches no kept name
    // and must go too.
    data.write("sync/" + store->bases_dir().filename().string() + "/." + dropped + ".tw-write-1-0",
               "left over");
    store->prune_bases({kept});
    EXPECT_EQ(names_in(store->bases_dir()), std::set<std::string>{kept});
    store->prune_bases({});
    EXPECT_TRUE(names_in(store->bases_dir()).empty());
}

TEST_F(BaseStoreTest, PruneSafetyAppliesTheAgeLimitAndTheSizeCap) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const auto now = Clock::now();
    struct Copy {
        std::size_t size;
        std::chrono::seconds age;
        bool kept;
    };
    struct Case {
        const char* label;
        std::vector<Copy> copies;
    };
    using std::chrono::seconds;
    // In the second case 30 + 15 + 10 = 55 MiB exceeds the cap, and dropping the oldest leaves 25.
    // The third adds up to exactly 50, so nothing goes. A negative age means a time in the future,
    // which is kept.
    const Case cases[] = {
        {"exactly 7 days stays, one second more goes",
         {{1, seconds(604800), true}, {2, seconds(604801), false}, {3, seconds(-60), true}}},
        {"oldest goes until within 50 MiB",
         {{30 * kMiB, seconds(300), false},
          {15 * kMiB, seconds(200), true},
          {10 * kMiB, seconds(100), true}}},
        {"exactly 50 MiB is within the cap",
         {{20 * kMiB, seconds(300), true},
          {20 * kMiB, seconds(200), true},
          {10 * kMiB, seconds(100), true}}},
    };
    for (const Case& c : cases) {
        // Copies from the previous case would count towards the size cap and show up among the
        // names.
        std::filesystem::remove_all(store->safety_dir());
        std::set<std::string> expected;
        for (const Copy& copy : c.copies) {
            // Distinct contents of the wanted size: a size-byte filler after a unique head.
            std::string content = std::to_string(copy.age.count()) + ":";
            // Tiny sizes cut into the head itself: the first case gives "6", "60" and "-60". They
            // must differ, since equal contents would share one file.
            content.resize(copy.size, 'x');
            auto hash = store->put_safety_copy(content);
            ASSERT_TRUE(hash) << c.label;
            set_mtime(store->safety_dir() / *hash, now - copy.age);
            if (copy.kept) expected.insert(*hash);
        }
        // Passing the same instant the ages were measured from keeps the 604800-second boundary
        // exact, however long the writes took.
        store->prune_safety(now);
        EXPECT_EQ(names_in(store->safety_dir()), expected) << c.label;
    }
}

TEST_F(BaseStoreTest, PruningAMissingStoreDoesNothing) {
    store->prune_bases({});
    store->prune_safety();
    EXPECT_FALSE(std::filesystem::exists(data.path() / "sync"));
}

}  // namespace
}  // namespace tw::desktop::sync
