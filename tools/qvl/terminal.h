// The console services qvl needs beyond standard C++: whether a stream is a terminal, reading
// an owner password without echo, and raw (binary) standard output so that qvl writes the same
// bytes on every target (LF line ends; the CSV form's CRLF unchanged).
//
// Thread-safety: call from the main thread only.
#pragma once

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

}  // namespace qvl::tool
