// The remote space client against the real space server (tw-serve-space) on
// loopback: what one client writes, reads, deletes and reconciles arrives on
// disk as a desktop sync would rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server-common/revision.hpp"
#include "server-common/space/http.hpp"
#include "support/serve_space.hpp"
#include "support/temp_dir.hpp"

namespace tw::common::space {
namespace {

const std::string kToken = "loopback-token-0123456789abcdef0123456789";

class HttpLoopback : public testing::Test {
  protected:
    void SetUp() override {
        folder_.write("notes/a b.md", "hello world");
        folder_.write("café.md", "accent");
        folder_.write("merge.md", "one\ntwo\nthree\n");
        server_ = std::make_unique<test::ServeSpace>(folder_.path(), kToken);
        remote_ =
            HttpSpacePrimitives::create(server_->url() + "/.fs/", AuthCredential::bearer(kToken))
                ->with_client_headers("client-1", "sync");
    }

    test::TempDir folder_;
    std::unique_ptr<test::ServeSpace> server_;
    std::shared_ptr<HttpSpacePrimitives> remote_;
};

TEST_F(HttpLoopback, ListsAndDescribesFiles) {
    auto list = remote_->fetch_file_list();
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> names;
    for (const auto& meta : *list) names.push_back(meta.name);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"café.md", "merge.md", "notes/a b.md"}));

    auto meta = remote_->get_file_meta("notes/a b.md");
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->name, "notes/a b.md");
    EXPECT_EQ(meta->size, 11);
    EXPECT_EQ(meta->perm, "rw");
    EXPECT_EQ(meta->contentType, "text/markdown");
    EXPECT_GT(meta->lastModified, 0);

    auto missing = remote_->get_file_meta("notes/none.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SpaceError::Kind::NotFound);
}

TEST_F(HttpLoopback, ReadsWholeFilesWithTheirHashAndByRange) {
    for (const std::string name : {"notes/a b.md", "café.md"}) {
        SCOPED_TRACE(name);
        auto file = remote_->read_file_with_hash(name);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->data, folder_.read(name));
        EXPECT_EQ(file->hash, sha256_hex(file->data));
        // Whole files asked for as raw bytes carry the raw type; the metadata
        // call tells the file's own type.
        EXPECT_EQ(file->meta.contentType, "application/octet-stream");
    }

    auto range = remote_->read_file_range("notes/a b.md", 6, 5);
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(range->data, "world");
    EXPECT_EQ(range->meta.size, 11);
    EXPECT_EQ(range->meta.contentType, "text/markdown");

    auto last = remote_->read_file_range("notes/a b.md", 10, 1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->data, "d");

    auto beyond = remote_->read_file_range("notes/a b.md", 8, 10);
    EXPECT_FALSE(beyond);
}

TEST_F(HttpLoopback, ConditionalWritesWinOrLose) {
    const std::string current = sha256_hex("hello world");
    FileMeta meta{.name = "",
                  .created = 0,
                  .lastModified = 1700000000000,
                  .contentType = "",
                  .size = 0,
                  .perm = "rw"};

    auto won = remote_->write_file_conditional("notes/a b.md", "second", meta,
                                               WritePrecondition::if_match(current));
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->hash, sha256_hex("second"));
    EXPECT_EQ(won->meta.size, 6);
    EXPECT_EQ(won->meta.lastModified, 1700000000000);
    EXPECT_EQ(folder_.read("notes/a b.md"), "second");

    auto stale = remote_->write_file_conditional("notes/a b.md", "third", std::nullopt,
                                                 WritePrecondition::if_match(current));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), SpaceError::Kind::PreconditionFailed);
    auto exists = remote_->write_file_conditional("notes/a b.md", "third", std::nullopt,
                                                  WritePrecondition::if_none_match());
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind(), SpaceError::Kind::PreconditionFailed);
    EXPECT_EQ(folder_.read("notes/a b.md"), "second");

    auto created = remote_->write_file_conditional("new/ü 1.md", "fresh", std::nullopt,
                                                   WritePrecondition::if_none_match());
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(folder_.read("new/ü 1.md"), "fresh");

    auto plain = remote_->write_file("empty.md", "", std::nullopt);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->size, 0);
    EXPECT_TRUE(folder_.exists("empty.md"));
}

TEST_F(HttpLoopback, ConditionalDeleteNeedsTheCurrentHash) {
    auto stale = remote_->delete_file_conditional("notes/a b.md", sha256_hex("old"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), SpaceError::Kind::PreconditionFailed);
    EXPECT_TRUE(folder_.exists("notes/a b.md"));

    ASSERT_TRUE(remote_->delete_file_conditional("notes/a b.md", sha256_hex("hello world")));
    EXPECT_FALSE(folder_.exists("notes/a b.md"));
    auto gone = remote_->read_file("notes/a b.md");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), SpaceError::Kind::NotFound);

    ASSERT_TRUE(remote_->delete_file("café.md"));
    EXPECT_FALSE(folder_.exists("café.md"));
}

TEST_F(HttpLoopback, ReconcileAppliesOrMerges) {
    const std::string base = "one\ntwo\nthree\n";
    auto request = [&](const std::string& proposed) {
        return ReconcileRequest{sha256_hex(base), base, sha256_hex(proposed), proposed, "sync"};
    };

    // The server still holds the base: the proposal is stored as it is.
    auto applied = remote_->reconcile("merge.md", request("one\ntwo\nthree\nfour\n"));
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(applied->has_value());
    EXPECT_EQ((*applied)->status, ReconcileStatus::Applied);
    EXPECT_EQ(folder_.read("merge.md"), "one\ntwo\nthree\nfour\n");

    // Another change reached the server since the base: both are kept.
    folder_.write("merge.md", "one\ntwo\nTHREE\n");
    auto merged = remote_->reconcile("merge.md", request("ONE\ntwo\nthree\n"));
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_TRUE(merged->has_value());
    EXPECT_EQ((*merged)->status, ReconcileStatus::Merged);
    EXPECT_EQ((*merged)->text, "ONE\ntwo\nTHREE\n");
    EXPECT_EQ((*merged)->revision.hash, sha256_hex("ONE\ntwo\nTHREE\n"));
    EXPECT_EQ(folder_.read("merge.md"), "ONE\ntwo\nTHREE\n");

    auto binary = remote_->reconcile("image.png", request("x"));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().kind(), SpaceError::Kind::ReconcileIneligible);
}

// One client serves several threads at once (the sync engine and its workers).
TEST_F(HttpLoopback, ThreadsShareOneClient) {
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string name = "t" + std::to_string(t) + "/" + std::to_string(i) + ".md";
                auto written = remote_->write_file(name, name, std::nullopt);
                auto read = remote_->read_file_with_hash(name);
                auto meta = remote_->get_file_meta("merge.md");
                if (written && read && read->data == name && meta) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 32);
    auto list = remote_->fetch_file_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 3u + 32u);
}

TEST_F(HttpLoopback, WrongTokenIsUnauthorized) {
    auto stranger =
        HttpSpacePrimitives::create(server_->url() + "/.fs", AuthCredential::bearer("wrong"));
    auto list = stranger->fetch_file_list();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), SpaceError::Kind::Unauthorized);

    auto anonymous = HttpSpacePrimitives::create(server_->url() + "/.fs", std::nullopt);
    auto write = anonymous->write_file("x.md", "x", std::nullopt);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind(), SpaceError::Kind::Unauthorized);
    EXPECT_FALSE(folder_.exists("x.md"));
}

}  // namespace
}  // namespace tw::common::space
