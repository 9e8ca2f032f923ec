// The console services qvl needs beyond standard C++: whether a stream is a terminal, reading
// an owner password without echo, and raw (binary) standard output so that the CSV form's CRLF
// line ends reach the reader unchanged on every target.
//
// Thread-safety: call from the main thread only.
#pragma once

#include <string>

namespace qvl::tool {

bool StdinIsTerminal();
bool StderrIsTerminal();

// Shows `prompt` on stderr and reads one line from the terminal with echo switched off.
// False when there is no terminal or reading fails.
bool ReadSecretLine(const std::string& prompt, std::string* out);

// Standard output passes bytes unchanged (no newline translation).
void UseBinaryStdout();

}  // namespace qvl::tool
