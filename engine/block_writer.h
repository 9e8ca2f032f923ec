// The commit's side of the page writer: where finished page blocks go.
//
// The page cache builds each dirty page's block once per commit and hands it
// over in the log pass (1) and the home pass (2); the commit implements this
// interface and decides, from the block's home offset, whether it is written
// in place (fresh space beyond the old end of the page area) or appended to
// the log.
//
// Ownership: the block stays the page's; the writer may modify it in place
// while writing (the owner cipher enciphers and deciphers it again) but must
// leave its bytes as they were.
//
// Thread-safety: called only from the committing operation.
#pragma once

#include <cstdint>

namespace qvl {

struct StoreFile;

inline constexpr int kPassPlace = 0;  // encode and move pages to their class
inline constexpr int kPassLog = 1;    // fresh space home, the rest to the log
inline constexpr int kPassHome = 2;   // logged blocks to their home offsets

class BlockWriter {
  public:
    virtual ~BlockWriter() = default;

    // Writes `block` (length bytes, a multiple of 256; its first 32 bits hold
    // its home offset) for `pass` (kPassLog or kPassHome). Returns true when
    // the block now lies at its home offset, so its page may leave the
    // cache; false when it went to the log and is needed again in the home
    // pass.
    virtual bool WriteBlock(StoreFile& file, uint8_t* block, uint32_t length, int pass) = 0;
};

}  // namespace qvl
