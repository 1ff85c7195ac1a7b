#include "server-common/space/read_handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tw::common::space {
namespace {

// Files in a temporary folder, opened and measured as a reader keeps them.
class ReadHandlesTest : public ::testing::Test {
  protected:
    struct Opened {
        UniqueFd fd;
        struct statx sx;
    };
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    Opened opened(const std::string& name) {
        Opened out{UniqueFd(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC)), {}};
        EXPECT_TRUE(out.fd.valid());
        EXPECT_EQ(::statx(out.fd.get(), "", AT_EMPTY_PATH, kReadHandleStatxMask, &out.sx), 0);
        return out;
    }
    void keep(ReadHandles& handles, const std::string& name) {
        Opened o = opened(name);
        handles.keep(path(name), o.sx, std::move(o.fd));
    }
    struct statx measured(const std::string& name) const {
        struct statx sx {};
        EXPECT_EQ(::statx(AT_FDCWD, path(name).c_str(), 0, kReadHandleStatxMask, &sx), 0);
        return sx;
    }
    static bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

    test::TempDir dir;
};

// When room is needed the descriptor used least recently goes; one still in
// use by a reader stays open until the reader drops it.
TEST_F(ReadHandlesTest, PushesOutTheLeastRecentlyUsedButNeverCloseUnderAReader) {
    for (const char* name : {"a", "b", "c"}) dir.write(name, name);
    ReadHandles handles(2);
    keep(handles, "a");
    keep(handles, "b");
    auto a = handles.find(path("a"));  // "b" is now the least recently used
    ASSERT_TRUE(a);
    auto b = handles.find(path("b"));
    ASSERT_TRUE(b);
    ASSERT_TRUE(handles.find(path("a")));
    const int b_fd = b->fd->get();
    keep(handles, "c");
    EXPECT_TRUE(handles.find(path("a")));
    EXPECT_FALSE(handles.find(path("b")));
    EXPECT_TRUE(handles.find(path("c")));
    EXPECT_TRUE(is_open(b_fd));  // the reader still holds it
    b.reset();
    EXPECT_FALSE(is_open(b_fd));
}

// A kept descriptor answers only for the file it was opened on, in the state
// it was kept in.
TEST_F(ReadHandlesTest, StillNamesOnlyTheSameFileUnchanged) {
    dir.write("page.md", "one");
    dir.write("other.md", "two");
    ReadHandles handles(4);
    keep(handles, "page.md");
    auto kept = handles.find(path("page.md"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(ReadHandles::still_names(*kept, measured("page.md")));
    EXPECT_FALSE(ReadHandles::still_names(*kept, measured("other.md")));
    ASSERT_EQ(::chmod(path("page.md").c_str(), 0400), 0);
    EXPECT_FALSE(ReadHandles::still_names(*kept, measured("page.md")));

    handles.forget(path("page.md"));
    EXPECT_FALSE(handles.find(path("page.md")));
}

}  // namespace
}  // namespace tw::common::space
