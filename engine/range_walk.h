// A walk over the records of one key range in key order, for readers that take each record's
// bytes once and keep none of them (a record's memo and BLOB chunks, read into its buffers).
//
// The pages are read as searches read them (engine/page_cache.h): a leaf that is not cached
// stays in its compact form and the walk takes each record's bytes from there, so it makes no
// record tree and no record objects, and the leaf costs little when it leaves the cache again.
// A cached leaf that is a tree is walked through its tree. The walk starts with one descent and
// goes on to the next leaf through the index pages above, which it holds by number between page
// reads.
//
// Failures are fatal corruption errors, as for the lookups: a damaged entry raises 1602 when the
// walk reaches it, 1898 and the child level check guard the descent.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

namespace qvl {

struct StoreFile;

// Receives the records of a walk.
class RangeVisitor {
  public:
    // One record: its key and its data, valid only during the call, in which the visitor makes
    // no call on the file. False ends the walk.
    virtual bool Visit(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                       uint32_t dataLength) = 0;

  protected:
    ~RangeVisitor() = default;
};

// Visits the records whose keys begin with the first prefixLength bytes of `from` and are not
// below `from`, in key order, until the visitor ends the walk. Nothing changes.
// REQUIRES: prefixLength <= fromLength.
void WalkRange(StoreFile& file, const uint8_t* from, uint32_t fromLength, uint32_t prefixLength,
               RangeVisitor& visitor);

}  // namespace qvl
