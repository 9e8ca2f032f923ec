// Cursors: linking to leaf pages, detaching, repositioning by key, and the
// changes made at a cursor.
#include "engine/cursor.h"

#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/qvl_assert.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

void Register(Cursor& c, Record* r) {
    c.current = r;
    if (r == nullptr) return;
    c.recordNext = r->cursors;
    r->cursors = &c;
}

void Unregister(Cursor& c) {
    Record* r = c.current;
    if (r == nullptr) return;
    for (Cursor** link = &r->cursors; *link != nullptr; link = &(*link)->recordNext) {
        if (*link == &c) {
            *link = c.recordNext;
            break;
        }
    }
    c.recordNext = nullptr;
    c.current = nullptr;
}

void LinkToPage(Cursor& c, Page& page) {
    c.page = &page;
    c.pageNext = page.cursors;
    page.cursors = &c;
}

void UnlinkFromPage(Cursor& c) {
    Page* page = c.page;
    for (Cursor** link = &page->cursors; *link != nullptr; link = &(*link)->pageNext) {
        if (*link == &c) {
            *link = c.pageNext;
            break;
        }
    }
    c.pageNext = nullptr;
    c.page = nullptr;
}

// Makes the cursor detached on a key-only copy of its record (or nothing).
void Detach(Cursor& c) {
    Record* r = c.current;
    Unregister(c);
    c.page = nullptr;
    c.pageNext = nullptr;
    if (r != nullptr) Register(c, CopyKey(*r));
}

}  // namespace

void CursorInit(Cursor& c, StoreFile& file) {
    QVL_ASSERT(c.page == nullptr && c.current == nullptr);
    c.file = &file;
    c.page = nullptr;
    c.pageNext = nullptr;
    c.current = nullptr;
    c.recordNext = nullptr;
}

void CursorSet(Cursor& c, Record* rec, bool insert) {
    Record* old = c.current;
    Unregister(c);
    if (c.page != nullptr) {
        UnlinkFromPage(c);
    } else {
        FreeRecord(old);  // the detached copy belongs to the cursor
    }
    if (insert && rec != nullptr) {
        InsertRecord(*c.file, rec);
        rec = CopyKey(*rec);
    }
    Register(c, rec);
}

Record* CursorCurrent(Cursor& c) {
    if (TreeRefresh(*c.file) != 0) RaiseCorruption(Site::kCursorReposition);
    if (c.page == nullptr) {
        Record* copy = c.current;
        // A cleared cursor has no key to look up and no record.
        if (copy == nullptr) return nullptr;
        Page* leaf = nullptr;
        Record* found = FindExactInLeaf(*c.file, *copy, &leaf);
        Unregister(c);
        FreeRecord(copy);
        if (leaf != nullptr) LinkToPage(c, *leaf);
        Register(c, found);
    }
    if (c.current != nullptr && c.current->length == 0 && c.current->InTree()) Unregister(c);
    return c.current;
}

Record* CursorStep(Cursor& c, bool backward) {
    Record* cur = CursorCurrent(c);
    if (cur == nullptr) return nullptr;
    if (c.page != nullptr) {
        Record* near = backward ? TreePredecessor(cur) : TreeSuccessor(cur);
        if (near != nullptr) {
            if (near->keyLength == 0) return nullptr;  // the empty-key record begins the file
            Unregister(c);
            Register(c, near);
            return near;
        }
    }
    // The neighbour lies in another page. The lookup copies cur's key before it reads pages,
    // which may trim cur's page (detaching the cursor onto a copy of its key).
    Record* near = backward ? FindPrevious(*c.file, *cur) : NextRecord(*c.file, *cur);
    if (near == nullptr) return nullptr;
    // Nothing from here on reads a page, so near stays valid.
    CursorSet(c, CopyKey(*near), false);
    return near;
}

void CursorInsert(Cursor& c, Record* rec, bool apart) {
    StoreFile& file = *c.file;
    OwnedRecord owned(rec);  // the file owns rec from the call on
    if (!InWriterMode(file)) RaiseCorruption(Site::kCursorInsertReaderMode);
    if (TreeRefresh(file) != 0) RaiseCorruption(Site::kCursorInsertRefresh);
    if (c.page == nullptr) {
        // The cursor's key (the record inserted through it before, typically)
        // tells a split that the insertion continues a run.
        InsertRecordAfter(file, owned.release(), c.current, apart);
        CursorSet(c, CopyKey(*rec), false);
        CursorCurrent(c);
        return;
    }
    // The caller guarantees that rec's key belongs to this page, so no
    // descent is needed: ordered bulk loads append page by page.
    Page& page = *c.page;
    TreeInsert(page.tree, rec, file.nil);
    owned.release();
    MarkDirty(page);
    page.sizeEstimate += RecordEstimate(rec->length, page.level);
    file.updateInProgress = true;
    const SplitHint hint{rec, c.current, false, apart};
    SplitCheck(file, page, &hint);
    if (c.page == nullptr) {
        // The split detached the cursor; find the record again by key.
        CursorSet(c, CopyKey(*rec), false);
        CursorCurrent(c);
    } else {
        Unregister(c);
        Register(c, rec);
    }
}

uint32_t CursorAppendFitting(Cursor& c, Record* const* records, uint32_t n) {
    StoreFile& file = *c.file;
    if (!InWriterMode(file)) RaiseCorruption(Site::kCursorInsertReaderMode);
    if (TreeRefresh(file) != 0) RaiseCorruption(Site::kCursorInsertRefresh);
    if (n == 0 || c.current == nullptr) return 0;
    if (c.page == nullptr && CursorCurrent(c) == nullptr) return 0;
    if (c.page == nullptr) return 0;
    Page& page = *c.page;
    if (page.level != 0 || TreeLast(page.tree) != c.current) return 0;
    // The page's records in order, then the new ones, on the stack: a leaf below its split
    // size holds fewer than this many records (each takes at least 6 bytes of the estimate).
    constexpr uint32_t kMost = 1024;
    Record* all[kMost];
    const uint32_t count = TreeCount(page.tree);
    uint32_t estimate = page.sizeEstimate;
    uint32_t taken = 0;
    for (; taken < n && count + taken < kMost; ++taken) {
        const uint32_t e = RecordEstimate(records[taken]->length, 0);
        if (WouldSplit(estimate + e, count + taken + 1)) break;
        estimate += e;
    }
    if (taken == 0) return 0;
    uint32_t i = 0;
    TreeForEach(page.tree, [&](Record* r) { all[i++] = r; });
    for (uint32_t k = 0; k < count; ++k) all[k]->count = 0;  // out of the old tree
    for (uint32_t k = 0; k < taken; ++k) all[count + k] = records[k];
    page.tree = TreeBuild(all, count + taken, file.nil);
    page.sizeEstimate = estimate;
    MarkDirty(page);
    file.updateInProgress = true;
    Unregister(c);
    Register(c, records[taken - 1]);
    return taken;
}

void CursorDelete(Cursor& c) {
    StoreFile& file = *c.file;
    Record* cur = c.page != nullptr ? c.current : CursorCurrent(c);
    if (cur == nullptr) return;
    Record* pred = TreePredecessor(cur);
    if (pred == nullptr) {
        // The record is first in its page: the one before lies elsewhere (or
        // is the empty-key record, which FindPrevious hides). Looking for it
        // reads pages, and each read may trim clean pages, the cursor's own
        // among them; so the record is looked up again right before it is
        // deleted, by a copy of its key.
        const OwnedRecord key(CopyKey(*cur));
        Record* prev = FindPrevious(file, *key);
        CursorSet(c, prev != nullptr ? CopyKey(*prev) : NewRecord(0, 0), false);
        Record* target = FindExact(file, *key);
        if (target != nullptr) DeleteRecord(file, target);
        return;
    }
    // Checked before anything changes, so that a refused delete leaves the
    // page as it was.
    if (!InWriterMode(file)) RaiseCorruption(Site::kCursorDirtyReaderMode);
    Page& page = *c.page;
    Unregister(c);
    Register(c, pred);
    TreeRemoveLinked(page.tree, cur, file.nil);
    page.sizeEstimate -= RecordEstimate(cur->length, page.level);
    CursorMarkDirty(c);
    FreeRecord(cur);  // other cursors on it are cleared
}

void CursorMarkDirty(Cursor& c) {
    if (!InWriterMode(*c.file)) RaiseCorruption(Site::kCursorDirtyReaderMode);
    if (c.page != nullptr) MarkDirty(*c.page);
}

void DetachCursors(Page& page) {
    Cursor* c = page.cursors;
    page.cursors = nullptr;
    while (c != nullptr) {
        Cursor* next = c->pageNext;
        Detach(*c);
        c = next;
    }
}

}  // namespace qvl
