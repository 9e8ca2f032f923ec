/*
 * Weighs a run of records against WouldSplit twice, first on an otherwise empty page and then
 * added to the leaf it would join.
 */
#include "engine/run_placement.h"

#include "engine/btree.h"
#include "engine/cursor.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"

namespace qvl {

bool RunBelongsApart(StoreFile& file, const Cursor* near, const uint8_t* key, uint32_t keyLength,
                     uint32_t records, uint32_t bytes) {
    // `bytes` counts only keys and data, so each record also adds the estimate of an empty one.
    const uint32_t estimate = bytes + records * RecordEstimate(0, 0);
    if (records == 0 || WouldSplit(kPageHeaderSize + estimate, records)) return false;
    if (near != nullptr && near->page != nullptr)
        return WouldSplit(near->page->sizeEstimate + estimate,
                          PageRecordCount(*near->page) + records);
    // The leaf as the insertion that follows reads it: a tree.
    Page* page = TreeLeafFor(file, key, keyLength);
    if (page == nullptr) return false;
    return WouldSplit(page->sizeEstimate + estimate, PageRecordCount(*page) + records);
}

}  // namespace qvl
