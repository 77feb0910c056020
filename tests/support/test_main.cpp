#include <gtest/gtest.h>

#include "tests/support/private_state.h"

int main(int argc, char** argv) {
    qavtest::UsePrivateMachineState();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
