#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "tests/support/private_state.h"

// Sets up the private state before any test, then removes the scratch folder, ignoring removal
// errors so the test result stays the exit code.
int main(int argc, char** argv) {
    qavtest::UsePrivateMachineState();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(qavtest::ScratchDir(), ignored);
    return result;
}
