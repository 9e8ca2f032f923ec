// Fixed conversion tables between the program's character set (Windows code page 1252) and
// the OEM set (code page 850). The POSIX platform converts with these; they are portable code
// and carry no state, so any thread may use them.
//
// Bytes 0x00..0x7F are the same in both sets and pass unchanged. Every printable character of
// 1252 in 0xA0..0xFF exists in 850 and converts there and back unchanged; the punctuation of
// 1252's 0x80..0x9F becomes its plain look-alike (quotes, dashes, ellipsis) or '?', and 850's
// box-drawing and shading characters become '+', '-', '=', '|' or '#'.
#pragma once

#include <cstddef>

namespace qvl::platform {

void AnsiToOem850(char* text, size_t len);
void Oem850ToAnsi(char* text, size_t len);

}  // namespace qvl::platform
