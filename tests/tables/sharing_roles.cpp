// The roles of the two-process checks, run in child processes of the test program.
#include <string>
#include <vector>

namespace qvl::test {

namespace {
std::string g_program;
}

void SetProgramPath(const char* argv0) {
    g_program = argv0 != nullptr ? argv0 : "";
}

int RunRole(const std::string& role, const std::vector<std::string>& args) {
    (void)role;
    (void)args;
    return 2;
}

}  // namespace qvl::test
