/*
 * Checks the fixed names in the server parameters and how the two path lookups read their machine
 * variables. The model file path comes back exactly as stored and the log file path trimmed, both
 * empty when unset, and each lookup reads its variable anew.
 */
#include "config/lic_para.h"

#include <gtest/gtest.h>

#include "config/machine_env.h"

namespace {

TEST(ServerParameters, FixedNames) {
    EXPECT_EQ(theLicPara.m_strServiceName, "QavlinServer");
    EXPECT_EQ(theLicPara.m_strModelFileVar, "QAV_LIN_LICENSE");
    EXPECT_EQ(theLicPara.m_strLogFileVar, "QAV_LIN_LOGFILE");
}

// The two variables belong to this test program's private machine state.
class PathLookupTest : public ::testing::Test {
  protected:
    // Clearing before and after each test keeps a value left by one test, or by an earlier run,
    // from reaching the next.
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() {
        DeleteMachineEnvVar("QAV_LIN_LICENSE");
        DeleteMachineEnvVar("QAV_LIN_LOGFILE");
    }
};

TEST_F(PathLookupTest, UnsetVariablesGiveEmptyPaths) {
    EXPECT_EQ(ModelFilePath(), "");
    EXPECT_EQ(LogFilePath(), "");
}

struct PathCase {
    const char* stored;
    const char* model_path;  // untrimmed
    const char* log_path;    // trimmed
};

class PathLookupCases : public PathLookupTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathLookupCases, ModelPathIsTakenAsStoredLogPathIsTrimmed) {
    // Both variables get the same stored text, so each row compares the two lookups on one input.
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", GetParam().stored), 0);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", GetParam().stored), 0);
    EXPECT_EQ(ModelFilePath(), GetParam().model_path);
    EXPECT_EQ(LogFilePath(), GetParam().log_path);
}

// A %-reference is returned unexpanded, and text of blanks only trims to an empty log path while
// the model path keeps every blank.
INSTANTIATE_TEST_SUITE_P(
    Table, PathLookupCases,
    ::testing::Values(PathCase{"C:\\seats\\a.lic", "C:\\seats\\a.lic", "C:\\seats\\a.lic"},
                      PathCase{" C:\\a b\\x \t", " C:\\a b\\x \t", "C:\\a b\\x"},
                      PathCase{"   ", "   ", ""}, PathCase{" \t\r\n\v\f", " \t\r\n\v\f", ""},
                      PathCase{"%SystemRoot%\\x.log", "%SystemRoot%\\x.log",
                               "%SystemRoot%\\x.log"}));

TEST_F(PathLookupTest, ChangedLogVariableIsSeenAtTheNextLookup) {
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", "one.log"), 0);
    EXPECT_EQ(LogFilePath(), "one.log");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", "two.log"), 0);
    EXPECT_EQ(LogFilePath(), "two.log");
}

}  // namespace
