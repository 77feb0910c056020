// The Linux stand-in for the machine environment: its file, its locking and its failures.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/machine_env.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/scoped_fd_posix.h"
#include "tests/support/private_state.h"
#include "tests/support/scoped_env.h"

namespace {

// Each test gets a stand-in root of its own.
class StandinEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            qavtest::ScratchDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_env_ = std::make_unique<qavtest::ScopedEnv>("QAVLIN_ROOT", root_.c_str());
    }
    std::string TablePath() const { return root_ + "/machine-env"; }
    std::string ReadTable() const {
        std::ifstream in(TablePath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteTable(const std::string& text) const {
        mkdir(root_.c_str(), 0755);
        std::ofstream(TablePath(), std::ios::binary) << text;
    }
    std::string root_;
    std::unique_ptr<qavtest::ScopedEnv> root_env_;  // this test's root, until it ends
};

TEST_F(StandinEnvTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(SetMachineEnvVar("Qav_Lin_LogFile", "/var/log/a"), 0);
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), 0);
    EXPECT_EQ(text, "/var/log/a");
    ASSERT_EQ(SetMachineEnvVar("qav_lin_logfile", "/var/log/b"), 0);
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), 0);
    EXPECT_EQ(text, "/var/log/b");
    EXPECT_NE(ReadTable().find("Qav_Lin_LogFile=/var/log/b\n"), std::string::npos);
    EXPECT_EQ(DeleteMachineEnvVar("QAV_LIN_LOGFILE"), 0);
    EXPECT_EQ(GetMachineEnvVar("Qav_Lin_LogFile", text), -1);
}

// The table is read again only when it changed, yet every change is seen by the very next
// read: one made by our own writer (a new file by rename) within the same second at the same
// size, one made in place by hand, one of the table's root moved elsewhere.
TEST_F(StandinEnvTest, EveryChangeIsSeenByTheNextRead) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        const std::string value = "/var/log/" + std::to_string(i % 10);  // one size for all
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", value), 0);
        ASSERT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), 0);
        ASSERT_EQ(text, value) << "read " << i;
    }
    WriteTable("QAV_LIN_LOGFILE=/var/log/by-hand\n");  // the same file, written over
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), 0);
    EXPECT_EQ(text, "/var/log/by-hand");
    std::remove(TablePath().c_str());
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), -1);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", "/var/log/again"), 0);
    {
        const qavtest::ScopedEnv moved("QAVLIN_ROOT", (root_ + "-moved").c_str());
        EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), -1);
    }
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LOGFILE", text), 0);
    EXPECT_EQ(text, "/var/log/again");
}

TEST_F(StandinEnvTest, AnyBytesRoundTripAndStayOneLineEach) {
    const std::string value = "a\nb\r\\x41\x7f=\t c";
    ASSERT_EQ(SetMachineEnvVar("ODD=NAME", value), 0);
    ASSERT_EQ(SetMachineEnvVar("PLAIN", "p"), 0);
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("ODD=NAME", text), 0);
    EXPECT_EQ(text, value);
    EXPECT_NE(ReadTable().find("ODD\\x3DNAME=a\\x0Ab\\x0D\\x5Cx41\\x7F=\\x09 c\n"),
              std::string::npos);
}

TEST_F(StandinEnvTest, HandEditedTableIsRead) {
    WriteTable("# edited by hand\n\nQAV_LIN_LICENSE=/etc/qavlin/models.lic\nX=1\nx=2\n");
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("QAV_LIN_LICENSE", text), 0);
    EXPECT_EQ(text, "/etc/qavlin/models.lic");
    EXPECT_EQ(GetMachineEnvVar("X", text), 0);
    EXPECT_EQ(text, "1");
}

TEST_F(StandinEnvTest, DamagedTableReadsAsEmptyAndIsNeverOverwritten) {
    for (const std::string& damaged : std::vector<std::string>{
             "GOOD=1\nno equals sign\n", "GOOD=1\n=nameless\n", "GOOD=1\nBAD=\\x4\n",
             "GOOD=1\nBAD=\\q00\n", std::string("GOOD=1\n\0\xff\xfe", 10)}) {
        WriteTable(damaged);
        std::string text = "stale";
        EXPECT_EQ(GetMachineEnvVar("GOOD", text), -1);
        EXPECT_EQ(text, "");
        EXPECT_EQ(SetMachineEnvVar("OTHER", "x"), -1);
        EXPECT_EQ(DeleteMachineEnvVar("GOOD"), -1);
        EXPECT_EQ(ReadTable(), damaged);
    }
}

// A table that is not a regular file, or is too large to be one of ours, is damaged: every
// read fails at once (a FIFO must not block it, a device must not be read without end) and
// no writer replaces it.
TEST_F(StandinEnvTest, TableThatIsNoRegularFileOrTooLargeIsDamaged) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const std::string& path) { EXPECT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"link to /dev/zero",
         [](const std::string& path) { EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
        {"folder", [](const std::string& path) { EXPECT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"too large",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary)
                 << "A=1\n"
                 << std::string(platform::kMaxStandinFileBytes, '#');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTable("");
        unlink(TablePath().c_str());
        c.make(TablePath());
        // In a child with an alarm, so that a read that blocks fails the test, not hangs it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            std::string text;
            const bool refused = GetMachineEnvVar("A", text) == -1 && text.empty() &&
                                 SetMachineEnvVar("B", "2") == -1 && DeleteMachineEnvVar("A") == -1;
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        struct stat info {};
        EXPECT_EQ(lstat(TablePath().c_str(), &info), 0);
        EXPECT_FALSE(S_ISREG(info.st_mode) && info.st_size < 100) << "the table was replaced";
        unlink(TablePath().c_str());
        rmdir(TablePath().c_str());
    }
}

// A table kept elsewhere through a symbolic link stays there: the link is kept and its
// target gets the new table.
TEST_F(StandinEnvTest, TableThatIsALinkKeepsTheLink) {
    WriteTable("");
    unlink(TablePath().c_str());
    const std::string target = root_ + "/kept-elsewhere";
    std::ofstream(target) << "A=1\n";
    ASSERT_EQ(symlink(target.c_str(), TablePath().c_str()), 0);
    ASSERT_EQ(SetMachineEnvVar("B", "2"), 0);
    struct stat info {};
    ASSERT_EQ(lstat(TablePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("A", text), 0);
    EXPECT_EQ(GetMachineEnvVar("B", text), 0);
    EXPECT_EQ(text, "2");
    std::ifstream in(target);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("B=2\n"), std::string::npos);
}

// A table kept elsewhere through a link whose target is gone says nothing of what is set: it
// is a table that cannot be read (with where the link points), never an empty one, and no
// writer creates the target or replaces the link.
TEST_F(StandinEnvTest, ALinkToATableThatIsGoneCannotBeRead) {
    WriteTable("");
    unlink(TablePath().c_str());
    const std::string gone = root_ + "/gone/machine-env";
    ASSERT_EQ(symlink(gone.c_str(), TablePath().c_str()), 0);
    std::string text;
    std::string trouble;
    EXPECT_EQ(GetMachineEnvVar("A", text, &trouble), -1);
    EXPECT_EQ(trouble, "it is a link to " + gone + ", which is not there");
    EXPECT_EQ(SetMachineEnvVar("A", "1"), -1);
    EXPECT_EQ(DeleteMachineEnvVar("A"), -1);
    struct stat info {};
    ASSERT_EQ(lstat(TablePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    // No table at all is no trouble: nothing is set.
    unlink(TablePath().c_str());
    EXPECT_EQ(GetMachineEnvVar("A", text, &trouble), -1);
    EXPECT_EQ(trouble, "");
}

// Writers killed while they write leave no temporary files behind for good: the next
// writer reuses or removes what they left.
TEST_F(StandinEnvTest, WritersKilledMidWriteLeaveNoTemporaries) {
    ASSERT_EQ(SetMachineEnvVar("BASE", "1"), 0);
    const std::string big(1900, 'v');
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                SetMachineEnvVar("V" + std::to_string(i % 200), big);
            }
        }
        usleep(100 * 1000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(SetMachineEnvVar("LAST", "1"), 0);
    std::vector<std::string> left;
    const platform::ScopedDir dir(opendir(root_.c_str()));
    ASSERT_TRUE(dir);
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "machine-env" && name != "machine-env.lock") {
            left.push_back(name);
        }
    }
    EXPECT_TRUE(left.empty()) << left.front();
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("BASE", text), 0);
    EXPECT_EQ(GetMachineEnvVar("LAST", text), 0);
}

// A read costs time in proportion to the table: many variables, repeats among them, are
// read once each and the first spelling of a repeated name wins.
TEST_F(StandinEnvTest, LargeTableWithRepeatsIsReadWhole) {
    std::string table;
    for (int i = 0; i < 20000; ++i) {
        table += "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    table += "v7=repeat\nQAV_LIN_LOGFILE=/x\n";
    WriteTable(table);
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("V7", text), 0);
    EXPECT_EQ(text, "7");
    EXPECT_EQ(GetMachineEnvVar("qav_lin_logfile", text), 0);
    EXPECT_EQ(text, "/x");
    EXPECT_EQ(GetMachineEnvVar("V19999", text), 0);
    EXPECT_EQ(text, "19999");
}

TEST_F(StandinEnvTest, RootThatCannotBeCreatedFailsEveryOperation) {
    WriteTable("");
    const qavtest::ScopedEnv below("QAVLIN_ROOT", (TablePath() + "/below-a-file").c_str());
    std::string text;
    EXPECT_EQ(SetMachineEnvVar("A", "1"), -1);
    EXPECT_EQ(GetMachineEnvVar("A", text), -1);
    EXPECT_EQ(DeleteMachineEnvVar("A"), -1);
}

TEST_F(StandinEnvTest, ProcessEnvironmentIsNeverConsulted) {
    const qavtest::ScopedEnv only_here("QAV_TEST_PROCESS_ONLY", "x");
    std::string text;
    EXPECT_EQ(GetMachineEnvVar("QAV_TEST_PROCESS_ONLY", text), -1);
    EXPECT_EQ(text, "");
}

TEST_F(StandinEnvTest, TwoProcessesWritingAtOnceLoseNoChange) {
    constexpr int kWrites = 150;
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        children[child] = fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = "P" + std::to_string(child) + "_" + std::to_string(i);
                failures += SetMachineEnvVar(name, std::to_string(i)) != 0;
                failures += SetMachineEnvVar("SHARED" + std::to_string(child), name) != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text;
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "P" + std::to_string(child) + "_" + std::to_string(i);
            ASSERT_EQ(GetMachineEnvVar(name, text), 0) << name;
            EXPECT_EQ(text, std::to_string(i));
        }
        EXPECT_EQ(GetMachineEnvVar("SHARED" + std::to_string(child), text), 0);
        EXPECT_EQ(text, "P" + std::to_string(child) + "_" + std::to_string(kWrites - 1));
    }
}

}  // namespace
