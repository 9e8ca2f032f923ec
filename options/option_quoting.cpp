// Quoted option values (see option_quoting.h).
#include "options/option_quoting.h"

#include <algorithm>

namespace qvl::options {

uint32_t QuotedExtent(const char* text, uint32_t length) {
    if (length == 0 || text[0] != '\'') return 0;
    // The scan starts past the opening quote. For 'a''b' it skips the pair at 2 and 3, meets the
    // closing quote at 5 and returns 6.
    for (uint32_t i = 1; i < length; ++i) {
        if (text[i] != '\'') continue;
        if (i + 1 < length && text[i + 1] == '\'') {
            ++i;  // a doubled quote stands for one
            continue;
        }
        return i + 1;
    }
    return 0;
}

std::string Unquote(const char* value, uint32_t length, uint32_t limit) {
    if (length < 2 || value[0] != '\'' || value[length - 1] != '\'')
        return std::string(value, std::min(length, limit));
    std::string out;
    // Both outer quotes stay out of the loop, and the limit counts characters after unquoting.
    for (uint32_t i = 1; i + 1 < length && out.size() < limit; ++i) {
        out += value[i];
        // The test on i + 2 keeps the closing quote from being taken as half of a pair.
        if (value[i] == '\'' && i + 2 < length && value[i + 1] == '\'') ++i;
    }
    return out;
}

std::string Quote(const char* value, uint32_t length, uint32_t limit, char marker) {
    // An empty value holds none of these characters, so it comes out empty and without quotes.
    const bool needs = std::any_of(value, value + length, [marker](char c) {
        return c == ' ' || c == '\t' || c == '\'' || c == marker;
    });
    std::string out;
    if (!needs) {
        out.assign(value, length);
    } else {
        out += '\'';
        for (uint32_t i = 0; i < length; ++i) {
            out += value[i];
            if (value[i] == '\'') out += '\'';
        }
        out += '\'';
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace qvl::options
