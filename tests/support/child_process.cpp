/*
 * Starts the running test program again with a role and arguments, and collects its exit code,
 * once with the Windows process calls and once with POSIX spawn. Start leaves a process handle or
 * id in handle_, or sets done_ if nothing could be started. Wait blocks on it once, stores the
 * code and sets done_, so later calls return the stored result.
 */
#include "tests/support/child_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
extern char** environ;
#endif

namespace qvl::test {

#ifdef _WIN32
void Child::Start(const std::string& role, const std::vector<std::string>& args) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = std::string("\"") + self + "\" --role " + role;
    for (const auto& a : args) cmd += " \"" + a + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable, zero-terminated command line, hence the copy.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        // Only the process handle is needed for waiting. It stays open until Wait closes it.
        CloseHandle(pi.hThread);
        handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
    } else {
        // Nothing to wait for: Wait then returns the initial code of -1.
        done_ = true;
    }
}

int Child::Wait() {
    if (!done_) {
        HANDLE h = reinterpret_cast<HANDLE>(handle_);
        WaitForSingleObject(h, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        code_ = static_cast<int>(code);
        done_ = true;
    }
    return code_;
}
#else
void Child::Start(const std::string& role, const std::vector<std::string>& args) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all = {self, "--role", role};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer to the strings in all, which must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
        handle_ = pid;
    else
        done_ = true;
}

int Child::Wait() {
    if (!done_) {
        int status = 0;
        waitpid(static_cast<pid_t>(handle_), &status, 0);
        // A child ended by a signal has no exit code, so it is reported as 128.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        done_ = true;
    }
    return code_;
}
#endif

}  // namespace qvl::test
