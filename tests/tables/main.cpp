// The table tests' program. Started with "--role <name> <args...>" it plays one side of a
// two-process check (sharing_roles.cpp) and exits with that role's result; otherwise it runs
// the tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvl::test {
int RunRole(const std::string& role, const std::vector<std::string>& args);
void SetProgramPath(const char* argv0);
}  // namespace qvl::test

int main(int argc, char** argv) {
    qvl::test::SetProgramPath(argv[0]);
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return qvl::test::RunRole(argv[2], args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
