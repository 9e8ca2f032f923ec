// The B-tree of pages that holds a file's ordered record set.
//
// Leaf pages (level 0) hold the records; index pages (level 1 and up) hold one
// index entry per child page: a key-only copy of the child's first key whose
// `child` member is the child's page number. The leftmost entry of every index
// level therefore has the empty key, and a child never holds a key smaller
// than its entry. Every file holds the empty-key record (length 0), the
// smallest possible key, so the leftmost leaf always holds it and every
// descent finds an entry; FindPrevious and CursorCurrent report it as none.
//
// A page splits when its size estimate exceeds 15094, or exceeds 4096 while it
// holds more than 20 records. When the insertion that calls for the split
// continues a run of ascending keys (the new record is the last of the last
// page of its level, or it follows the record the caller inserted before it,
// with fewer records after it than before), the page keeps every record
// before the new one, and the new record with those after it starts a new
// page with the next temporary number: pages filled by appends stay full.
// A record inserted apart (InsertRecordAfter) starts a page of its own
// whenever records precede it in its page, the records after it going along.
// Otherwise the page's tree root divides it: the left subtree stays, the right
// subtree moves to the new page, and the tree root joins the half with fewer
// records. Readers never depend on how full a page is. Splitting the
// root moves its whole tree into a new page first and raises the root's level,
// so the root keeps its page number. Pages are never merged: a page leaves
// the tree only when its last record is deleted (its slot is released), and
// the height never shrinks.
//
// Records returned by the lookups belong to their page: they stay valid until
// the next call that reads a page or changes the file. Callers copy what they
// keep or hold it through a cursor (engine/cursor.h).
//
// Failures are fatal corruption errors: 1013 (header refresh failed on the way
// to the root), 1194 / 1203 (insert / delete in reader mode), 706 (duplicate
// key), 780 (deleted record not in its page), 1364 (a page with fewer than two
// records must split).
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>

#include "engine/record.h"

namespace qvl {

struct Page;
struct StoreFile;

// Split thresholds of a page's size estimate.
inline constexpr uint32_t kSplitEstimate = kRecordLimit;  // the bound of one record
inline constexpr uint32_t kSplitEstimateMany = 4096;
inline constexpr uint32_t kSplitRecordsMany = 20;

// True when a page of that size estimate and record count is split.
inline bool WouldSplit(uint32_t estimate, uint32_t records) {
    return estimate > kSplitEstimate ||
           (estimate > kSplitEstimateMany && records > kSplitRecordsMany);
}

// The page of an index entry's child, checked to lie exactly one level below its parent (a
// damaged entry that points back up the tree would make a descent loop); the child's read may
// trim the parent from the cache.
Page* ChildPage(StoreFile& file, const Page& parent, int32_t child);

// The same as a search reads it: the child may come compact
// (engine/page_cache.h), so use the Index* and Leaf* lookups on it.
Page* SearchChildPage(StoreFile& file, const Page& parent, int32_t child);

// The root page. Refreshes the header first (1013 on failure); in a file that
// was never committed it sets the change counter to 1 and the root to the
// temporary page -1, whose first Get page puts the empty-key record into it.
Page* RootPage(StoreFile& file);

// The leaf whose range holds key, as an insertion reads it (a tree, GetPage); null when an
// index page has no entry for it (never in a sound file).
Page* TreeLeafFor(StoreFile& file, const uint8_t* key, uint32_t keyLength);

// Lookups take the key from any record: a key record in no tree, or a record
// of a page tree (whose key is copied before the first page read).
//
// The record whose key equals key's, or null.
Record* FindExact(StoreFile& file, const Record& key);
// The same, also giving the leaf the search ended in (null when the descent
// found no entry). Used by cursors to link themselves.
Record* FindExactInLeaf(StoreFile& file, const Record& key, Page** leaf);

// For a record that is only read: copies the data (the bytes after the key) of the record
// whose key equals key, at most `capacity` bytes, to `to` and gives their length; false when
// there is none. A leaf read for the lookup hands out no record. REQUIRES: key is not the
// bytes of a page's record.
bool FindExactData(StoreFile& file, const uint8_t* key, uint32_t keyLength, uint8_t* to,
                   uint32_t capacity, uint32_t* dataLength);

// The greatest record with a smaller key, or null (also null when that is the
// empty-key record).
Record* FindPrevious(StoreFile& file, const Record& key);

// The smallest record with a greater key than rec's, or null. rec may be a
// record of a page tree (its in-page successor is taken when there is one) or
// a key record in no tree (searched from the root).
Record* NextRecord(StoreFile& file, const Record& rec);

// The record n records after (backward: before) key, counting only the
// records whose keys begin with key's first prefixLength bytes, or the last of
// them when fewer than n are left; null when there is none. *passed gets the
// records counted (n when there were enough). Leaves passed over whole are
// counted from their headers without decoding their records, so a long skip
// costs a read per leaf and a decoding of the leaf it ends in. REQUIRES:
// prefixLength <= key's length. Nothing changes.
Record* SkipRecords(StoreFile& file, const Record& key, uint32_t n, bool backward,
                    uint32_t prefixLength, uint32_t* passed);

// Inserts rec (count 0); the file takes ownership. Writer mode required (1194).
// An equal key already present raises 706.
void InsertRecord(StoreFile& file, Record* rec);
// The same, where `previous` (a record or key record, may be null) is the one
// the caller inserted before rec in a run of inserts (a cursor's record): a
// split of rec's page then keeps the run's pages full (see above). With
// `apart`, rec starts a page of its own (the records after it go with it)
// whenever records precede it in its page: for large records, whose pages
// gain nothing from sharing and whose neighbours would make a page of a
// rarer size.
void InsertRecordAfter(StoreFile& file, Record* rec, const Record* previous, bool apart = false);
// The same for a record that may end a run of ascending keys grouped by their
// first bytes (the entries of one key value, added with rising record
// numbers): it continues a run when, for one of the two prefix lengths
// (runPrefix, groupPrefix; 0 for none), every record of its page before it
// shares that prefix with it and the record after it does not. A split of its
// page then keeps the run's records, as for InsertRecordAfter (with no record
// after it in its page, the next page's first record is the one after it).
void InsertRecordInRun(StoreFile& file, Record* rec, uint32_t runPrefix, uint32_t groupPrefix);

// Inserts rec (count 0) unless a record with an equal key is there, in one
// descent: true when inserted (the file owns rec), false when refused (rec is
// freed and nothing changes). Writer mode required (1194). A groupPrefix (not
// 0) counts as for InsertRecordInRun: rec may be the new last record of the
// records sharing it (an ascending key's new value).
bool InsertUnique(StoreFile& file, Record* rec, uint32_t groupPrefix = 0);

// Removes rec (as returned by a lookup or CursorCurrent) from the file and
// frees it. Writer mode required (1203); a record in no tree, or one whose
// key is not found on the way down, raises 780.
void DeleteRecord(StoreFile& file, Record* rec);

// What an insertion tells a split about the run it belongs to: the record
// just inserted, the one inserted before it by the same caller (or null),
// whether the page is the last of its level, whether the inserted record
// starts a page of its own (InsertRecordAfter), and the prefixes of an
// InsertRecordInRun.
struct SplitHint {
    const Record* inserted = nullptr;
    const Record* previous = nullptr;
    bool rightmost = false;
    bool apart = false;
    uint16_t runPrefix = 0;
    uint16_t groupPrefix = 0;
};

// Splits the page when its size estimate calls for it (see above), or when the
// hint's record is to start a page of its own and records precede it; used
// after every insertion into a page, with what the insertion knows (null when
// the check follows some other change).
void SplitCheck(StoreFile& file, Page& page, const SplitHint* hint = nullptr);

// True when the file is in writer mode (the presence kind is 0). A StoreFile
// that is never opened (a private store) is all zero and so in writer mode.
bool InWriterMode(const StoreFile& file);

// Header refresh with waiting as the tree needs it: 0 on success. The locking
// layer installs the real refresh; until one is installed (and for private
// stores) nothing needs refreshing and the result is 0.
// SetTreeRefresh installs fn (null: none) and returns the one it replaces.
using TreeRefreshFn = int (*)(StoreFile& file);
TreeRefreshFn SetTreeRefresh(TreeRefreshFn fn);
int TreeRefresh(StoreFile& file);

}  // namespace qvl
