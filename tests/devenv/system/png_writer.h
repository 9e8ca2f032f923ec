// Writes an image as a PNG file: 8-bit RGB, rows top down, the pixel data stored uncompressed
// in its zlib stream (a screenshot of a small window stays small enough).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::test {

// rgb: width * height * 3 bytes, rows top down. False when the file cannot be written.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb);

}  // namespace qvl::test
