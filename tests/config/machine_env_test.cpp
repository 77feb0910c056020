/*
 * Tests reading, writing and deleting machine environment variables through the config layer, each
 * test under a name built from its own test name. Values come back byte for byte, reads stop at
 * 1999 bytes, an empty name or value is refused without change, and a missing variable reads as -1
 * with empty text.
 */
#include "config/machine_env.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/machine_env.h"

namespace {

// Each test works on a variable name of its own and removes it afterwards.
class MachineEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = std::string("QAV_TEST_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        DeleteMachineEnvVar(name_);
    }
    void TearDown() override { DeleteMachineEnvVar(name_); }

    std::string Get() {
        // Starting from a non-empty text shows that a failed read clears it instead of leaving it
        // as it was.
        std::string text = "stale";
        status_ = GetMachineEnvVar(name_, text);
        return text;
    }

    std::string name_;
    int status_ = 99;
};

TEST_F(MachineEnvTest, MissingVariableGivesMinusOneAndEmptyText) {
    EXPECT_EQ(Get(), "");
    EXPECT_EQ(status_, -1);
}

TEST_F(MachineEnvTest, TextComesBackAsStoredWithBlanksAndReferences) {
    for (const std::string value :
         {" C:\\seats\\models.lic ", "\tx\t", "%SystemRoot%\\x.log", "a\nb", "\xd5\xe2 gbk"}) {
        ASSERT_EQ(SetMachineEnvVar(name_, value), 0) << value;
        EXPECT_EQ(Get(), value);
        EXPECT_EQ(status_, 0);
    }
}

TEST_F(MachineEnvTest, ReadsUpTo1999BytesAndNoMore) {
    const std::string longest(1999, 'p');
    ASSERT_EQ(SetMachineEnvVar(name_, longest), 0);
    EXPECT_EQ(Get(), longest);
    EXPECT_EQ(status_, 0);

    // Set refuses what Get could never read back, and keeps the value it had.
    EXPECT_EQ(SetMachineEnvVar(name_, longest + "q"), -1);
    EXPECT_EQ(Get(), longest);

    // Stored by another program, such a value cannot be read.
    ASSERT_TRUE(platform::WriteMachineEnv(name_, longest + "q"));
    EXPECT_EQ(Get(), "");
    EXPECT_EQ(status_, -1);
}

TEST_F(MachineEnvTest, NameAndTextMayBeOneString) {
    ASSERT_EQ(SetMachineEnvVar(name_, "value of itself"), 0);
    std::string both = name_;
    // One string as both name and output checks that the output is written only after the name has
    // been used for the lookup.
    EXPECT_EQ(GetMachineEnvVar(both, both), 0);
    EXPECT_EQ(both, "value of itself");
}

TEST_F(MachineEnvTest, ChangeIsSeenAtTheNextReadAndReplacesTheValue) {
    ASSERT_EQ(SetMachineEnvVar(name_, "first"), 0);
    EXPECT_EQ(Get(), "first");
    ASSERT_EQ(SetMachineEnvVar(name_, "second"), 0);
    EXPECT_EQ(Get(), "second");
}

TEST_F(MachineEnvTest, EmptyNameOrTextIsRefusedAndChangesNothing) {
    ASSERT_EQ(SetMachineEnvVar(name_, "kept"), 0);
    EXPECT_EQ(SetMachineEnvVar(name_, ""), -1);
    EXPECT_EQ(SetMachineEnvVar("", "value"), -1);
    EXPECT_EQ(Get(), "kept");
}

TEST_F(MachineEnvTest, DeleteRemovesOnceThenFails) {
    ASSERT_EQ(SetMachineEnvVar(name_, "x"), 0);
    EXPECT_EQ(DeleteMachineEnvVar(name_), 0);
    EXPECT_EQ(Get(), "");
    EXPECT_EQ(status_, -1);
    EXPECT_EQ(DeleteMachineEnvVar(name_), -1);
}

}  // namespace
