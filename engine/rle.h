// Run-length compression of page bodies.
//
// Stream layout (the page area's compressed form; see docs/format/compression.md):
//   segment*  final
//   segment = count L, L literal bytes, count R  (repeat the last byte R times)
//   final   = count L, L literal bytes            (present once any segment is)
// A count is a little-endian varint of 7-bit groups: every byte but the last
// has bit 0x80 set. Runs of 1 to 3 equal bytes stay literal; a run of 4 or more
// becomes its first byte (closing the literal) plus a repeat count of run - 1.
//
// Compress and decompress are pure functions on caller-owned buffers and are
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

// Largest output RleCompress can produce for n input bytes. For any page body
// (below 16384 bytes) this is n + 5, within the 10 bytes of slack page buffers
// carry.
constexpr size_t RleCompressBound(size_t n) {
    return n + 3 * (n / 16384) + 5;
}

// Compresses in[0..n) into out and returns the compressed length. When the
// input holds no run of four or more equal bytes, returns n and leaves out
// untouched: the caller stores the input as it is.
// REQUIRES: out has room for RleCompressBound(n) bytes; out and in don't overlap.
size_t RleCompress(uint8_t* out, const uint8_t* in, size_t n);

// The same compressor as it runs on a processor without SSE2, whatever the
// processor: for tests. Both give the same output.
size_t RleCompressPortable(uint8_t* out, const uint8_t* in, size_t n);

// Decompresses exactly n bytes into out from in[0..inLen). Damaged input never
// reads or writes outside the two buffers: a literal count beyond the output
// still expected, or input that ends inside a count or a literal, raises site
// code 522; a repeat count beyond the output still expected, input that ends
// inside a repeat count, or a repeat with no byte before it raises 530.
// Pieces move in wide chunks (16 bytes where the processor has SSE2), each
// count checked once against both buffers before its bytes move.
// REQUIRES: out has room for n bytes; out and in don't overlap.
void RleDecompress(uint8_t* out, size_t n, const uint8_t* in, size_t inLen);

// The same decoder as it runs on a processor without SSE2 (four bytes at a
// time), whatever the processor: for tests.
void RleDecompressPortable(uint8_t* out, size_t n, const uint8_t* in, size_t inLen);

}  // namespace qvl
