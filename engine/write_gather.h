// WriteGather: block writes that follow each other in the file, written as one.
//
// A commit writes its page blocks one after another, most of them where the
// previous one ended (fresh pages at the end of the page area, the log). One
// write call per run of blocks instead of one per block saves the operating
// system most of its per-call and per-page work. The gather copies each block
// into a buffer of its own, so the block may change or go at once, and writes
// the run when the next block does not follow it, when the run is as long as
// the gather holds, and at Drain.
//
// The same bytes reach the same offsets as with a write per block; only the
// number of write calls changes. What a crash may leave of them is what it may
// leave of any writes before the next flush. The caller drains the gather
// before it writes elsewhere through the same file in an order that matters,
// reads what was gathered, or flushes. Write errors stay the OsFile's sticky
// error (a failed run is one failed write). When no buffer can be had, blocks
// are written one by one as they come.
//
// Ownership: the gather owns its buffer; the OsFile is the caller's.
// Thread-safety: none; used within one commit.
#pragma once

#include <cstdint>

namespace qvl {

class OsFile;

class WriteGather {
  public:
    // The longest run written in one call.
    static constexpr uint32_t kMaxRun = 256 * 1024;

    WriteGather() = default;
    ~WriteGather();
    WriteGather(const WriteGather&) = delete;
    WriteGather& operator=(const WriteGather&) = delete;

    // Writes len bytes at offset through `os`, now or with the run they join.
    // Written at once, the bytes are enciphered in place and restored, as
    // OsFile::Write does. REQUIRES: offset and len as OsFile::Write requires
    // them; every call of one gather goes to the same file.
    void Write(OsFile& os, uint32_t offset, uint8_t* bytes, uint32_t len);

    // Writes the gathered run, if any.
    void Drain(OsFile& os);

    // Bytes gathered and not yet written.
    uint32_t Pending() const { return length_; }

  private:
    // Makes room for `need` bytes; false when the buffer cannot grow.
    bool Reserve(uint32_t need);

    uint8_t* buffer_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t start_ = 0;   // file offset of the gathered run
    uint32_t length_ = 0;  // its length
};

}  // namespace qvl
