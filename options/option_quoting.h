// Quoted option values, shared by the two readers of driver strings (the option applier at open
// and SEND, and the driver-string parser of the builder window) and by the parser's builder.
//
// A value between single quotes may hold blanks, single quotes (written twice) and the switch
// marker "/", which would otherwise end it: a path such as '/data/app.tcf' or 'C:\My Data\x.tcf'
// survives a build and a parse, and names the same file when the driver string is applied.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::options {

// The length of the quoted value at the start of text (text[0] is a single quote), closing quote
// included; a doubled quote inside does not close it. 0 when the quote is never closed.
uint32_t QuotedExtent(const char* text, uint32_t length);

// A value between single quotes loses them, and each doubled quote inside becomes one; any other
// value is taken as it is. The result is cut to `limit` characters.
std::string Unquote(const char* value, uint32_t length, uint32_t limit);

// A value that holds a blank, a single quote or the marker is written between quotes with each
// quote inside doubled, so that Unquote gives it back. The result is cut to `limit` characters.
std::string Quote(const char* value, uint32_t length, uint32_t limit, char marker);

}  // namespace qvl::options
