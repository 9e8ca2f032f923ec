/*
 * Finds where the page area ends from the header's region table and converts the big-endian number
 * counter to and from a native integer.
 */
#include "engine/file_header.h"

namespace qvl {

uint32_t EndOfPageArea(const FileHeader& h) {
    // Regions are tried from the top because the highest non-empty one ends last.
    for (int j = kMaxPageUnits; j >= 1; --j) {
        if (h.regionStart[j] != h.regionEnd[j]) return kHeaderSize + kUnitSize * h.regionEnd[j];
    }
    return kHeaderSize + kUnitSize * h.regionEnd[0];
}

uint32_t NumberCounter(const FileHeader& h) {
    const uint8_t* b = h.numberCounter;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void SetNumberCounter(FileHeader& h, uint32_t value) {
    h.numberCounter[0] = static_cast<uint8_t>(value >> 24);
    h.numberCounter[1] = static_cast<uint8_t>(value >> 16);
    h.numberCounter[2] = static_cast<uint8_t>(value >> 8);
    h.numberCounter[3] = static_cast<uint8_t>(value);
}

}  // namespace qvl
