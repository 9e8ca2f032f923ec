// Fuzz target: driver strings read by the driver-string parser.
//
// Input: one byte, the size of a small output buffer, then the driver string (no NUL needed;
// the parser is told its size). Four switches are bound, each in a heap block of its exact
// size, so that any write past a variable is seen. The string is parsed, built, and the built
// string parsed by a fresh parser: it must give the same values back (texts compared as the
// parser compares them, trailing blanks not counting) whenever every value it holds fits the
// parser's 254-character reading limit. A build into the small buffer must be the start of the
// full build.
//
// With QVL_FUZZ_NO_ENTRY defined only qvl::fuzz::DriverStringOne is built, so the corpus can be
// replayed from another program.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/runtime.h"
#include "options/driver_string_parser.h"

namespace qvl::fuzz {

struct BoundSwitches {
    static constexpr uint32_t kTcfSize = 256;
    static constexpr uint32_t kNameSize = 12;
    std::unique_ptr<char[]> tcf{new char[kTcfSize]};
    std::unique_ptr<char[]> name{new char[kNameSize]};
    std::unique_ptr<uint8_t> check{new uint8_t};
    std::unique_ptr<uint8_t> fast{new uint8_t};
    options::DriverStringParser parser;

    BoundSwitches() {
        parser.AddStringSwitch("TCF", tcf.get(), kTcfSize);
        parser.AddBooleanSwitch("DecimalCheck", "ON", "OFF", check.get(), 1);
        parser.AddStringSwitch("Name", name.get(), kNameSize);
        parser.AddBooleanSwitch("Fast", "YES", "NO", fast.get(), 0);
    }
};

// The text a string value is built as is longer than its bare self by its quotes and the
// doubled quotes inside.
inline size_t QuotedLength(const char* value) {
    size_t n = std::strlen(value), extra = 0;
    bool quote = false;
    for (const char* p = value; *p; ++p) {
        if (*p == ' ' || *p == '\t') quote = true;
        if (*p == '\'') quote = true, ++extra;
    }
    return quote ? n + extra + 2 : n;
}

inline bool SameText(const char* a, const char* b) {
    std::string x(a), y(b);
    while (!x.empty() && (x.back() == ' ' || x.back() == '\t')) x.pop_back();
    while (!y.empty() && (y.back() == ' ' || y.back() == '\t')) y.pop_back();
    return x == y;
}

inline void DriverStringOne(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return;
    const uint32_t small = data[0];
    const uint32_t n = static_cast<uint32_t>(size - 1);
    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    std::memcpy(text.get(), data + 1, n);

    Orv_ClearWindowScript();
    BoundSwitches first;
    first.parser.ParseDriverString(text.get(), n);
    if (std::strlen(first.tcf.get()) >= BoundSwitches::kTcfSize) std::abort();
    if (std::strlen(first.name.get()) >= BoundSwitches::kNameSize) std::abort();

    constexpr uint32_t kOut = 4096;
    std::unique_ptr<char[]> built(new char[kOut]);
    const uint32_t length = first.parser.BuildDriverString(built.get(), kOut);
    if (length != std::strlen(built.get())) std::abort();

    std::unique_ptr<char[]> cut(new char[small ? small : 1]);
    const uint32_t cutLength = first.parser.BuildDriverString(cut.get(), small);
    if (small > 0 && (cutLength != std::min(length, small - 1) ||
                      std::memcmp(cut.get(), built.get(), cutLength) != 0 || cut[cutLength] != 0))
        std::abort();

    Orv_ClearWindowScript();
    BoundSwitches second;
    second.parser.ParseDriverString(built.get(), length);
    if (Orv_MessageBoxCount() != 0) std::abort();  // a built string is well formed
    if (QuotedLength(first.tcf.get()) <= options::DriverStringParser::kMaxToken &&
        !SameText(first.tcf.get(), second.tcf.get()))
        std::abort();
    if (!SameText(first.name.get(), second.name.get())) std::abort();
    if (*first.check != *second.check || *first.fast != *second.fast) std::abort();
    Orv_ClearWindowScript();
}

}  // namespace qvl::fuzz

#ifndef QVL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvl::fuzz::DriverStringOne(data, size);
    return 0;
}
#endif
