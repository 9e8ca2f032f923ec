#include "tables/later_parts.h"

#include <cstring>

#include "host/drv_fcb.h"
#include "host/runtime.h"

namespace qvl::tables {

void WriteNewMemos(Drv_FCB&, uint32_t) {}
int32_t UpdateMemos(Drv_FCB&, uint32_t) {
    return 0;
}
void DeleteMemos(Drv_FCB&, uint32_t) {}
void LoadMemos(Drv_FCB&, uint32_t) {}

bool MemosChangedSinceWatch(Drv_FCB&, uint32_t) {
    // Without stored chunks no other process can have changed a memo.
    return false;
}

void MakeMemoWatchCopies(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        if (m.flags & MEMO_BLOB) continue;
        if (m.watchCopy == nullptr && m.size != 0)
            m.watchCopy = static_cast<char*>(Orv_Alloc(m.size));
        if (m.watchCopy != nullptr && m.buffer != nullptr)
            std::memcpy(m.watchCopy, m.buffer, m.size);
    }
}

}  // namespace qvl::tables
