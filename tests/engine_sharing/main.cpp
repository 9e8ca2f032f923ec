// The sharing tests' program. Started plainly it runs the tests; started as
//   test_engine_sharing --role <name> <args...>
// it plays one side of a multi-process test and exits with its result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine_sharing/sharing_util.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return qvl::test::RunRole(argv[2], args);
    }
    qvl::test::SetProgramPath(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
