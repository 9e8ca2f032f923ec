/*
 * Decides from the memo count and the operation's flags whether a record operation may go ahead;
 * the chunk routines behind that check do nothing, and only the watch copies involve real work,
 * filled from the memo buffers in memory.
 */
#include "tables/later_parts.h"

#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "tables/table.h"

namespace qvl::tables {

int32_t RefuseUnstoredMemos(const Drv_FCB& fcb, MemoWork work) {
    if (fcb.nMemos == 0) return 0;
    // Each flag excuses only its own operation; add and delete have no skip, so a single declared
    // memo refuses them.
    const bool skipped = (work == MemoWork::kPut && (fcb.opFlags & kOpMemosNotLoaded)) ||
                         (work == MemoWork::kRead && (fcb.opFlags & kOpSkipMemosNext));
    return skipped ? 0 : err::kUnsupported;
}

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
        // A copy from an earlier call is reused but refilled here, so it matches the buffer as of
        // the latest call.
        if (m.watchCopy != nullptr && m.buffer != nullptr)
            std::memcpy(m.watchCopy, m.buffer, m.size);
    }
}

}  // namespace qvl::tables
