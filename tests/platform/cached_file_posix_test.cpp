// A cached file must never keep a stale text: not after an edit in place that keeps the size
// and puts the old modification time back, nor after a change of its rights, and a FIFO put
// in its place is refused without blocking.
#include "platform/cached_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

// Sets both times of `path` to `seconds` since 1970.
void SetTimes(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes `text` over the file's bytes in place: the same inode, and no rename to see.
void WriteInPlace(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
}

class CachedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = qavtest::ScratchDir() + "cached_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        qavtest::WriteFileBytes(path_, "AAAA");
        SetTimes(path_, kAnHourAgo());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    static time_t kAnHourAgo() { return time(nullptr) - 3600; }

    std::string path_;
    platform::CachedFile file_{64};
};

TEST_F(CachedFileTest, AnEditInPlaceWithTheSameSizeAndTimesIsSeen) {
    ASSERT_EQ(file_.Look(path_), platform::FileResult::kRead);
    EXPECT_EQ(file_.text(), "AAAA");
    EXPECT_TRUE(file_.changed());
    ASSERT_EQ(file_.Look(path_), platform::FileResult::kRead);
    EXPECT_FALSE(file_.changed());

    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    WriteInPlace(path_, "BBBB");
    SetTimes(path_, before.st_mtim.tv_sec);  // as cp -p or touch -r leave it
    ASSERT_EQ(file_.Look(path_), platform::FileResult::kRead);
    EXPECT_EQ(file_.text(), "BBBB");
    EXPECT_TRUE(file_.changed());
}

TEST_F(CachedFileTest, ARightsChangeIsLookedAtAgain) {
    ASSERT_EQ(file_.Look(path_), platform::FileResult::kRead);
    platform::FileIdentity before;
    ASSERT_EQ(platform::LookAtFile(path_, before), platform::FileResult::kRead);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    platform::FileIdentity after;
    ASSERT_EQ(platform::LookAtFile(path_, after), platform::FileResult::kRead);
    EXPECT_NE(after, before);  // so a file made readable again is read
}

TEST_F(CachedFileTest, GoneAndBackAndAFifoInItsPlace) {
    ASSERT_EQ(file_.Look(path_), platform::FileResult::kRead);
    std::remove(path_.c_str());
    EXPECT_EQ(file_.Look(path_), platform::FileResult::kMissing);
    EXPECT_TRUE(file_.changed());
    EXPECT_EQ(file_.text(), "");
    EXPECT_EQ(file_.Look(path_), platform::FileResult::kMissing);
    EXPECT_FALSE(file_.changed());

    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);  // no writer: an open that blocks would hang
    std::string why;
    EXPECT_EQ(file_.Look(path_, &why), platform::FileResult::kNotRegular);
    EXPECT_EQ(why, "not a regular file");
    std::remove(path_.c_str());

    qavtest::WriteFileBytes(path_, std::string(65, 'x'));
    EXPECT_EQ(file_.Look(path_, &why), platform::FileResult::kTooLarge);
    EXPECT_EQ(why, "larger than 64 bytes");
    qavtest::WriteFileBytes(path_, "AAAA");
    EXPECT_EQ(file_.Look(path_), platform::FileResult::kRead);
    EXPECT_TRUE(file_.changed());
}

}  // namespace
