// Cursors: positions in a StoreFile's record order that survive page changes.
//
// A cursor is either linked — to a leaf page, on a record of that page's tree,
// and listed in the page's cursor list — or detached, holding a key-only copy
// of its record (owned by the cursor) or nothing. Any change that could make
// record references of a page stale (a deletion in it, a split, the page
// leaving the cache) detaches the page's cursors; CursorCurrent links a
// detached cursor again by looking its key up. Sequential work through a
// linked cursor therefore costs no descent.
//
// Ownership: the cursor object belongs to its user (the table layer); it must
// be cleared (CursorClear) before it is destroyed. The cursor owns its
// detached copy; a linked cursor's record belongs to the page.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include "engine/record.h"

namespace qvl {

struct Page;
struct StoreFile;

struct Cursor {
    StoreFile* file = nullptr;
    Page* page = nullptr;          // the leaf it is linked into, or null
    Cursor* pageNext = nullptr;    // next cursor in that page's list
    Record* current = nullptr;     // record of the page's tree, or the detached copy, or null
    Cursor* recordNext = nullptr;  // next cursor registered on the same current record
};

// REQUIRES: c is not in use (fresh or cleared).
void CursorInit(Cursor& c, StoreFile& file);

// Gives up the cursor's current position. When insert is set, rec is
// inserted into the file (which takes ownership) and the cursor continues on
// a key-only copy of it; otherwise the cursor takes ownership of rec, which
// must be in no tree (typically a key-only copy). Either way the cursor ends
// detached: the next CursorCurrent positions it. rec may be null (insert unset).
void CursorSet(Cursor& c, Record* rec, bool insert);
inline void CursorClear(Cursor& c) {
    CursorSet(c, nullptr, false);
}

// The cursor's record, linking it by key first when detached; null when the
// key no longer exists, when it is the empty-key record, or after a clear.
// Header refresh failure raises 256.
Record* CursorCurrent(Cursor& c);

// Moves the cursor to the record after (backward: before) its current one and returns it; null
// when there is none (the empty-key record counts as none) or the cursor has no record, and the
// cursor then stays where it was. A linked cursor steps inside its page without a descent; the
// step off a page looks the neighbour up from the root and leaves the cursor detached on it,
// linked again by its next use. The record returned belongs to its page, as a lookup's does.
// Header refresh failure raises 256.
Record* CursorStep(Cursor& c, bool backward);

// Inserts rec (count 0) at the cursor: straight into the linked page when
// there is one (REQUIRES: rec's key belongs to that page, i.e. it is greater
// than the cursor's record and below the page's successor's first key),
// else through the file. The cursor ends on the inserted record. With
// `apart`, rec starts a page of its own (InsertRecordAfter).
// Reader mode raises 231; header refresh failure raises 232.
void CursorInsert(Cursor& c, Record* rec, bool apart = false);

// Appends records right after the cursor's record while it is the last of its page, as many as
// the page takes before its split size, building the page's tree once; returns how many (0
// when the cursor's record is not its page's last or the first record does not fit). The
// cursor ends on the last one appended. For loads of sorted records into fresh pages.
// REQUIRES: the records ascending, in no tree, above the cursor's record and below the first
// key after its page. Reader mode raises 231; header refresh failure raises 232.
uint32_t CursorAppendFitting(Cursor& c, Record* const* records, uint32_t n);

// Deletes the cursor's current record and leaves the cursor on the record
// before it. REQUIRES: CursorCurrent(c) is not null.
void CursorDelete(Cursor& c);

// Marks the cursor's page dirty after an in-place change of its record's
// bytes. Reader mode raises 337. REQUIRES: the cursor is linked.
void CursorMarkDirty(Cursor& c);

// Unlinks every cursor of the page; each keeps a key-only copy of its record.
// The page cache calls this before it destroys a page.
void DetachCursors(Page& page);

}  // namespace qvl
