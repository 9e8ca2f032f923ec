/*
 * Provides the terminal services twice, once on the Windows console API and once on termios, with
 * the progress line shared by both. Prompts and progress go to stderr, so they never mix with data
 * on stdout.
 */
#include "tools/qvl/terminal.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace qvl::tool {

#ifdef _WIN32

// A console, not merely a character device: the null device is one too.
bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

bool StdinIsTerminal() {
    return IsConsole(STD_INPUT_HANDLE);
}
bool StderrIsTerminal() {
    return IsConsole(STD_ERROR_HANDLE);
}

bool ReadSecretLine(const std::string& prompt, std::string* out) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // The mode read here is both the test for a console and the value restored after the line is
    // read.
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return false;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // Only the echo bit is cleared, so the other input settings stay as they were.
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool ok = static_cast<bool>(std::getline(std::cin, *out));
    SetConsoleMode(in, mode);
    std::fputs("\n", stderr);
    // A carriage return left at the end would otherwise count as part of the secret.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

void UseBinaryStdout() {
    // Text already buffered must leave under the old translation mode before the switch.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

#else

bool StdinIsTerminal() {
    return isatty(STDIN_FILENO) != 0;
}
bool StderrIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

bool ReadSecretLine(const std::string& prompt, std::string* out) {
    termios old{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &old) != 0) return false;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, which ends the prompt line after a successful read.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do not
    // enter the answer.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool ok = static_cast<bool>(std::getline(std::cin, *out));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // End of input (Ctrl-D) echoes no newline: end the prompt line so that what follows
    // starts on a line of its own.
    if (!ok) std::fputs("\n", stderr);
    return ok;
}

void UseBinaryStdout() {}

#endif

RecordProgress::RecordProgress(const char* label, uint64_t total)
    : label_(label), total_(total), on_(StderrIsTerminal()) {}

RecordProgress::~RecordProgress() {
    // Overwrites the line with 50 blanks and returns the cursor to its start, but only if
    // something was drawn.
    if (shown_) std::fprintf(stderr, "\r%*s\r", 50, "");
}

void RecordProgress::Show(uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    // last_ starts at construction, so work that ends within 200 ms shows no line at all.
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    if (total_ != 0)
        std::fprintf(stderr, "\r%s%llu of %llu records", label_,
                     static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total_));
    else
        std::fprintf(stderr, "\r%s%llu records", label_, static_cast<unsigned long long>(done));
    std::fflush(stderr);
}

}  // namespace qvl::tool
