// A BLOB's contents while the program works with them: one movable memory block per BLOB,
// reached through the memo's descriptor (size, locked pointer, handle). The handle is what the
// program may receive (BLOB property 31894); it stays the same when the block grows or shrinks.
//
// A BLOB holds at most kBlobLimit bytes. A resize that is refused (beyond the limit) or that the
// allocator cannot serve leaves the contents, size and handle exactly as they were.
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_MCB;
}

namespace qvl::tables {

// Makes the BLOB's block exactly `size` bytes (0 frees it); bytes beyond the old size are
// undefined. False when refused or when the memory is not there.
bool ResizeBlobBuffer(Drv_MCB& m, uint32_t size);

// Frees the BLOB's block: size, pointer and handle become 0.
void FreeBlobContents(Drv_MCB& m);

// Replaces the whole contents with `size` bytes from `data` (size 0: empty). False (and nothing
// changed) when the buffer cannot be resized.
bool SetBlobContents(Drv_MCB& m, const void* data, uint32_t size);

}  // namespace qvl::tables
