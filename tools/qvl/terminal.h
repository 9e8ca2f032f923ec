// The console services qvl needs beyond standard C++: whether a stream is a terminal, reading
// an owner password without echo, and raw (binary) standard output so that qvl writes the same
// bytes on every target (LF line ends; the CSV form's CRLF unchanged).
//
// Thread-safety: call from the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvl::tool {

bool StdinIsTerminal();
bool StderrIsTerminal();

// Shows `prompt` on stderr and reads one line from the terminal with echo switched off; the
// prompt line is ended in every case. False when there is no terminal or reading fails (end of
// input).
bool ReadSecretLine(const std::string& prompt, std::string* out);

// Standard output passes bytes unchanged (no newline translation).
void UseBinaryStdout();

// A progress line on stderr while a verb goes through records: "LABEL N of M records", or
// "LABEL N records" when the total is not known (a salvage). Shown only when stderr is a
// terminal, at most five times a second, and wiped when the object goes.
class RecordProgress {
  public:
    RecordProgress(const char* label, uint64_t total);
    ~RecordProgress();
    RecordProgress(const RecordProgress&) = delete;
    RecordProgress& operator=(const RecordProgress&) = delete;

    void Step(uint64_t done) {
        if (on_ && done % 256 == 0) Show(done);
    }

  private:
    void Show(uint64_t done);

    const char* label_;
    uint64_t total_;
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace qvl::tool
