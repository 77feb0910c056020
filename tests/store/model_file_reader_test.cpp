/*
 * Checks how CReadLicense reads a model file, through the FILE* the server would hand it.
 * ModelFile writes exact bytes and reopens them in text mode; each LoadCase pairs that content
 * with the ReadServer result, server name, port and records the store should end with, and one
 * parameterized test compares the getters against them. The test calls ReadServer before
 * ReadModels on the same FILE*, so each case expects every scan to start from the top of the file.
 * The ReadLine tests pin the per-line return codes and the 1023-byte cut, and the last tests cover
 * a null file and a repeated scan.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/read_license.h"

using namespace std::string_literals;

namespace {

// Writes `content` to a fresh file and opens it as the server does: for reading, in text mode.
class ModelFile {
  public:
    // The serial tells apart several files made within one case; the test name tells apart
    // processes.
    explicit ModelFile(const std::string& content) {
        // CTest runs each case in a process of its own, side by side: a counter alone would
        // give every process the same name, and one case would remove another's file.
        static int serial = 0;
        // Parameterized names hold '/', e.g. "Files/LoadTest" and "GivesTheExpectedStore/0", which
        // would name a folder that does not exist; they become
        // "Files_LoadTest.GivesTheExpectedStore_0".
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ =
            ::testing::TempDir() + "qav_model_" + name + "_" + std::to_string(++serial) + ".lic";
        // Written in binary so "\r\n", zero bytes and a missing last line feed reach the file
        // unchanged, then reopened in text mode. When either open fails, file_ stays null and the
        // test's ASSERT_NE on get() ends it.
        FILE* out = std::fopen(path_.c_str(), "wb");
        if (out != nullptr) {
            std::fwrite(content.data(), 1, content.size(), out);
            std::fclose(out);
            file_ = std::fopen(path_.c_str(), "r");
        }
        if (file_ == nullptr) {
            ADD_FAILURE() << "cannot make " << path_;
        }
    }
    // The file is removed whether or not the reopen succeeded.
    ~ModelFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::remove(path_.c_str());
    }
    FILE* get() const { return file_; }

  private:
    std::string path_;
    FILE* file_ = nullptr;
};

// One expected record in table order; a fresh store has taken no seat, so the test expects both
// the seat count and the available count to equal seats.
struct Seats {
    std::string name;
    int seats;
};

// server_result is the expected ReadServer return: the cases expect 0 with a SERVER line, 1 with
// none, and -1 when no port follows ANY.
struct LoadCase {
    const char* title;
    std::string content;
    int server_result;
    std::string server;
    int port;
    std::vector<Seats> models;
};

// GoogleTest prints this for a failing parameter, so the title appears instead of the raw file
// bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.title;
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, GivesTheExpectedStore) {
    const LoadCase& c = GetParam();
    ModelFile file(c.content);
    ASSERT_NE(file.get(), nullptr);
    CReadLicense store;
    EXPECT_EQ(store.ReadServer(file.get()), c.server_result);
    store.ReadModels(file.get());

    std::string server;
    // Set to -1 so a GetPort that wrote nothing would show; the cases without a SERVER line expect
    // 0, the value of a new store.
    int port = -1;
    store.GetServer(server);
    store.GetPort(port);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(port, c.port);
    ASSERT_EQ(store.GetModelCount(), static_cast<int>(c.models.size()));
    for (size_t i = 0; i < c.models.size(); ++i) {
        std::string name;
        store.GetModelName(static_cast<int>(i), name);
        EXPECT_EQ(name, c.models[i].name) << "record " << i;
        EXPECT_EQ(store.GetSeatCount(name), c.models[i].seats) << name;
        EXPECT_EQ(store.GetAvailable(name), c.models[i].seats) << name;
    }
}

// 1500 bytes, past the 1023 that ReadLine keeps, so the "INCREMENT MODEL=TAIL" written after it
// falls in the cut part and the case expects only LONG.
const std::string kLong(1500, 'x');

// Names and hosts are expected in upper case. "manyhost" holds "ANY", so the host is cut to "M"
// and the port is 0. 99999999999 is expected to saturate to 2147483647, CK=-1 to stay -1 and
// CK=abc to give 0. The ""s literal keeps the zero bytes, so A is expected with 4, not 9, and B
// with no seats. "MODEL=  CK=3" adds no second record because its name equals the earlier empty
// one.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    ::testing::Values(
        LoadCase{"example",
                 "! seat server for the design office\n"
                 "SERVER seathost ANY 7000\n"
                 "INCREMENT MODEL=CAM CK=5\n"
                 "increment model=cae ck=2\n",
                 0,
                 "SEATHOST",
                 7000,
                 {{"CAM", 5}, {"CAE", 2}}},
        LoadCase{"models before the server line, last line without line feed",
                 "INCREMENT MODEL=A CK=1\nSeRvEr Host ANY 99",
                 0,
                 "HOST",
                 99,
                 {{"A", 1}}},
        LoadCase{"indented comments are skipped by both scans",
                 "  ! SERVER x ANY 1\n\t!INCREMENT MODEL=X CK=1\nSERVER h ANY 2\n",
                 0,
                 "H",
                 2,
                 {}},
        LoadCase{
            "first SERVER line counts", "SERVER one ANY 1\nSERVER two ANY 2\n", 0, "ONE", 1, {}},
        LoadCase{"first INCREMENT line of a model counts",
                 "INCREMENT MODEL=CAM CK=5\nINCREMENT MODEL=CAM CK=9\n",
                 1,
                 "",
                 0,
                 {{"CAM", 5}}},
        LoadCase{"seat count followed by more text",
                 "INCREMENT MODEL=CAM CK=5 seats\n",
                 1,
                 "",
                 0,
                 {{"CAM", 5}}},
        LoadCase{"no CK= gives no seats", "INCREMENT MODEL=CAM\n", 1, "", 0, {{"CAM", 0}}},
        LoadCase{"other fields between and around",
                 "INCREMENT VER=2 MODEL=CAM  KEY=ab CK=3 X=1\n",
                 1,
                 "",
                 0,
                 {{"CAM", 3}}},
        LoadCase{"name ends only at a field marker",
                 "INCREMENT MODEL=BIG CAM 2 CK=4\n",
                 1,
                 "",
                 0,
                 {{"BIG CAM 2", 4}}},
        LoadCase{"port missing after ANY", "SERVER host ANY   \n", -1, "HOST", 0, {}},
        LoadCase{"ANY inside the host name cuts it", "SERVER manyhost ANY 7000\n", 0, "M", 0, {}},
        LoadCase{"ANY before SERVER does not make a SERVER line",
                 "ANY SERVER x\nSERVER y ANY 5\n",
                 0,
                 "Y",
                 5,
                 {}},
        LoadCase{"no SERVER line", "INCREMENT MODEL=A CK=1\n", 1, "", 0, {{"A", 1}}},
        LoadCase{"only comments and empty lines", "! one\n\n   \n!two", 1, "", 0, {}},
        LoadCase{"empty file", "", 1, "", 0, {}},
        LoadCase{"CR LF line ends",
                 "SERVER h ANY 7\r\nINCREMENT MODEL=A CK=2\r\n",
                 0,
                 "H",
                 7,
                 {{"A", 2}}},
        LoadCase{"saturated and negative counts",
                 "SERVER h ANY 99999999999\nINCREMENT MODEL=BIG CK=99999999999\n"
                 "INCREMENT MODEL=NEG CK=-1\nINCREMENT MODEL=ABC CK=abc\n",
                 0,
                 "H",
                 2147483647,
                 {{"BIG", 2147483647}, {"NEG", -1}, {"ABC", 0}}},
        LoadCase{"a zero byte ends the line's text",
                 "INCREMENT MODEL=A CK=4\0CK=9 junk\nINCREMENT MODEL=B\0 CK=3\n"s,
                 1,
                 "",
                 0,
                 {{"A", 4}, {"B", 0}}},
        LoadCase{"a long line is cut and its tail never read as a line",
                 "INCREMENT MODEL=LONG CK=1 " + kLong + " INCREMENT MODEL=TAIL CK=1\n" +
                     "SERVER h ANY 3\n",
                 0,
                 "H",
                 3,
                 {{"LONG", 1}}},
        LoadCase{"INCREMENT alone or without a model name adds nothing",
                 "INCREMENT\nINCREMENT CK=5\nINCREMENTAL MODEL=X CK=1\nINCREMENTMODEL=Y CK=2\n",
                 1,
                 "",
                 0,
                 {{"X", 1}, {"Y", 2}}},
        LoadCase{"an empty name is a name",
                 "INCREMENT MODEL= CK=2\nINCREMENT MODEL=  CK=3\n",
                 1,
                 "",
                 0,
                 {{"", 2}}}));

// Each line gives 0 with its line feed dropped, the last line "b" too without one; the fourth read
// gives 1 at end of file, and a null file gives -1 and leaves the buffer empty.
TEST(ReadLine, ReportsLinesEndOfFileAndNoFile) {
    ModelFile file("a\n\nb");
    ASSERT_NE(file.get(), nullptr);
    char buffer[kLineBufferSize];
    EXPECT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_STREQ(buffer, "b");
    EXPECT_EQ(ReadLine(file.get(), buffer), 1);
    EXPECT_EQ(ReadLine(nullptr, buffer), -1);
    EXPECT_STREQ(buffer, "");
}

// A line of exactly 1023 bytes comes back whole; one of 1025 is cut to 1023 and its last two bytes
// are skipped, so the next read gives "d".
TEST(ReadLine, KeepsTheFirst1023BytesOfALongLine) {
    ModelFile file(std::string(1023, 'a') + "\n" + std::string(1024, 'b') + "c\nd\n");
    ASSERT_NE(file.get(), nullptr);
    char buffer[kLineBufferSize];
    ASSERT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(1023, 'a'));
    ASSERT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_EQ(std::string(buffer), std::string(1023, 'b'));
    ASSERT_EQ(ReadLine(file.get(), buffer), 0);
    EXPECT_STREQ(buffer, "d");
}

TEST(ModelFileReader, ScansWithoutAFileChangeNothing) {
    CReadLicense store;
    EXPECT_EQ(store.ReadServer(nullptr), -1);
    store.ReadModels(nullptr);
    EXPECT_EQ(store.GetModelCount(), 0);
}

// The SERVER line between A and B does not stop the first scan. The second scan finds A and B
// already known, so the count stays 2.
TEST(ModelFileReader, SecondScanOfTheSameFileStartsFromTheTop) {
    ModelFile file("INCREMENT MODEL=A CK=1\nSERVER h ANY 4\nINCREMENT MODEL=B CK=2\n");
    ASSERT_NE(file.get(), nullptr);
    CReadLicense store;
    store.ReadModels(file.get());
    EXPECT_EQ(store.ReadServer(file.get()), 0);
    store.ReadModels(file.get());  // every name is known by now: nothing is added twice
    EXPECT_EQ(store.GetModelCount(), 2);
}

}  // namespace
