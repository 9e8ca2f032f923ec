// Gathering contiguous block writes into one write call.
#include "engine/write_gather.h"

#include <cstdlib>
#include <cstring>

#include "engine/os_file.h"

namespace qvl {

WriteGather::~WriteGather() {
    // A run still gathered belongs to a commit that stopped early (an exception on its way
    // out): it is dropped, as writes that never happened before the flush may be.
    std::free(buffer_);
}

bool WriteGather::Reserve(uint32_t need) {
    if (need <= capacity_) return true;
    uint32_t capacity = capacity_ != 0 ? capacity_ : 16 * 1024;
    while (capacity < need) capacity *= 2;
    if (capacity > kMaxRun) capacity = kMaxRun;
    void* grown = std::realloc(buffer_, capacity);
    if (grown == nullptr) return false;
    buffer_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

void WriteGather::Write(OsFile& os, uint32_t offset, uint8_t* bytes, uint32_t len) {
    if (length_ != 0 && (offset != start_ + length_ || length_ + len > kMaxRun)) Drain(os);
    if (len >= kMaxRun || !Reserve(length_ + len)) {
        Drain(os);
        os.Write(offset, bytes, len);
        return;
    }
    if (length_ == 0) start_ = offset;
    std::memcpy(buffer_ + length_, bytes, len);
    length_ += len;
}

void WriteGather::Drain(OsFile& os) {
    if (length_ == 0) return;
    const uint32_t n = length_;
    length_ = 0;
    os.Write(start_, buffer_, n);
}

}  // namespace qvl
