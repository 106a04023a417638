// The main of every GoogleTest program here: the tests run in a process
// namespace of their own, so that nothing they start outlives them.

#include <gtest/gtest.h>

#include "harness/spawn.h"

int main(int argc, char** argv) {
    harness::end_all_with_this_program();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
