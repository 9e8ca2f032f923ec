// Runs the qvl program (or another program of the build, RunProgram) as a process and captures
// what it writes, for the qvl tests and for any other test program that wants `qvl check` on
// the files it wrote:
//
//   #include "tests/qvl/qvl_runner.h"
//   EXPECT_TRUE(qvl::test::QvlCheckPasses(path));   // runs "qvl check <path>"
//
// The program is taken from the build's bin directory (QVL_BINARY_DIR, which every test
// program is compiled with); standard input is the null device, so qvl never prompts, and
// QVL_OWNER is set for the child only when an owner is given.
//
// Header-only so that a test program of another area can use it without linking anything.
// Thread-safety: one run at a time (the owner travels through the environment).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qvl::test {

struct QvlResult {
    int status = -1;  // exit status; -1 when the program did not end normally (a crash)
    std::string out, err;
};

// The path of a program of the build's bin directory ("qvl", "quorvel_demo").
inline std::string BuiltProgram(const std::string& name) {
#ifdef _WIN32
    return std::string(QVL_BINARY_DIR) + "/bin/" + name + ".exe";
#else
    return std::string(QVL_BINARY_DIR) + "/bin/" + name;
#endif
}

inline std::string QvlProgram() {
    return BuiltProgram("qvl");
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `program` with `args`; `owner` (when not null) is passed as QVL_OWNER. `stdoutPath`,
// when given, is opened as the program's standard output instead of the capture file (r.out
// stays empty).
inline QvlResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const char* owner = nullptr, const char* stdoutPath = nullptr) {
    static int serial = 0;
    // Test programs may run side by side: the clock keeps their capture files apart.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string base =
        ::testing::TempDir() + "qvl_run_" + std::to_string(stamp) + "_" + std::to_string(++serial);
    const std::string outPath = base + ".out", errPath = base + ".err";
    QvlResult r;
#ifdef _WIN32
    std::string line = "\"" + program + "\"";
    for (const std::string& a : args) {
        // Quoting for the C runtime's argument parser: backslashes before a quote double.
        std::string q = "\"";
        size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            q.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            q += c;
        }
        q.append(2 * slashes, '\\');
        line += " " + q + "\"";
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(stdoutPath != nullptr ? stdoutPath : outPath.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    SetEnvironmentVariableA("QVL_OWNER", owner);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        // A crash ends the process with an exception code, far above any exit status.
        r.status = code < 256 ? static_cast<int>(code) : -1;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    SetEnvironmentVariableA("QVL_OWNER", nullptr);
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
#else
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath != nullptr ? stdoutPath : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (owner != nullptr)
        setenv("QVL_OWNER", owner, 1);
    else
        unsetenv("QVL_OWNER");
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    unsetenv("QVL_OWNER");
    posix_spawn_file_actions_destroy(&fa);
#endif
    r.out = ReadWholeFile(outPath);
    r.err = ReadWholeFile(errPath);
    // Under the sanitizers a memory fault ends the program with an ordinary status; its report
    // tells it from a finding.
    if (r.err.find("ERROR: AddressSanitizer") != std::string::npos ||
        r.err.find("runtime error:") != std::string::npos)
        r.status = -1;
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

// Runs qvl with `args`, as RunProgram does.
inline QvlResult RunQvl(const std::vector<std::string>& args, const char* owner = nullptr,
                        const char* stdoutPath = nullptr) {
    return RunProgram(QvlProgram(), args, owner, stdoutPath);
}

// "qvl check FILE" succeeds, with qvl's findings in the failure message otherwise.
inline ::testing::AssertionResult QvlCheckPasses(const std::string& file,
                                                 const char* owner = nullptr) {
    const QvlResult r = RunQvl({"check", file}, owner);
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "qvl check " << file << " ended with " << r.status << "\n"
           << r.out << r.err;
}

}  // namespace qvl::test
