// Two-process checks: child copies of the test program in a role, and file signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::test {

// A copy of the test program started as `--role <role> <args...>`; the destructor waits.
class Child {
  public:
    Child(const std::string& role, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int Wait();  // the role's exit code

  private:
    intptr_t handle_ = 0;
    bool done_ = false;
    int code_ = -1;
};

void Signal(const std::string& path);
bool AwaitSignal(const std::string& path);  // false after a minute without the signal

}  // namespace qvl::test
