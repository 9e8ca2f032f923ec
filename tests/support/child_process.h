// A copy of the running test program started as a child process in a role:
//   <program> --role <name> <args...>
// The program's main dispatches roles. Used by the tests that need a second
// process on the same files (locks, sharing, change detection).
// The destructor waits for the child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::test {

class Child {
  public:
    Child(const std::string& role, const std::vector<std::string>& args) { Start(role, args); }
    ~Child() { Wait(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int Wait();  // the role's exit code

  private:
    void Start(const std::string& role, const std::vector<std::string>& args);
    intptr_t handle_ = 0;
    bool done_ = false;
    int code_ = -1;
};

}  // namespace qvl::test
