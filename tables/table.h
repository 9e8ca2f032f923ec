// Opening, creating, emptying, closing, removing, copying and renaming tables.
//
// Collation record: key (table number, 0xFB, 0x01); data one OEM flag byte (1 when the table's
// text is stored in the OEM character set) and the host's 1152 bytes of collation data, opaque
// here. It fixes the collation and the OEM setting with which a table's keys were built;
// reopening a table takes the OEM setting from it, whatever the declaration says now.
//
// Per-table state while a table is open, hung on its control block and freed by Close: the
// StoreFile (from the open-file registry), the table number, the read image and stored copy
// (record length bytes each), the statistics and data cursors, per key its store (the file, or a
// private in-memory store for a dynamic index) and cursor, per memo its cursor and BLOB buffer,
// and the collation data.
//
// Failures: an operation here that fails leaves its table closed and writes nothing to the file
// it failed on. Damage met by open, create, close, remove, copy or rename is their result 90
// (the site code is in the file error) with the table closed, so no pending corruption code
// is left to refuse later opens. A close that drops a file's uncommitted changes (after damage)
// gives every other declaration whose changes went with them the site code as its pending
// code, so that none of them believes its changes were committed.
//
// Open modes: bits 0..1 access (1, write-only, is refused), bits 4..6 sharing, 0x100 create the
// operating-system file. The driver itself uses 0x22 for builds, 0x42 for remove, copy and
// rename, 0x142 for create.
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>

#include "tables/blob_buffer.h"

namespace qvl {
struct Drv_FCB;
struct Drv_MCB;
struct Cursor;
}  // namespace qvl

namespace qvl::tables {

inline constexpr uint32_t kModeCreate = 0x100;
inline constexpr uint32_t kModeDriver = 0x42;         // read/write, deny none
inline constexpr uint32_t kModeDriverCreate = 0x142;  // the same, creating the file
inline constexpr uint32_t kModeBuild = 0x22;          // read/write, deny write

// Operation flags of the table layer (Drv_FCB::opFlags).
enum TableOpFlag : uint16_t {
    kOpTableOpen = 0x001,
    kOpHoldNext = 0x002,
    kOpHeld = 0x004,
    kOpWatchNext = 0x008,
    kOpWatched = 0x010,
    kOpSkipMemosNext = 0x020,
    kOpMemosNotLoaded = 0x040,
    kOpFullBuild = 0x100,
};

// Opens the table named by the control block (write-only access gives 5). On failure the table is
// closed again before returning.
int32_t Open(Drv_FCB& fcb, uint32_t mode);

// The step open, create, remove, copy and rename share. The remove flag deletes the table-name
// and collation records as they are found (and a table opened so need not match its declaration).
int32_t OpenTable(Drv_FCB& fcb, uint32_t mode, bool removeFlag);

// A new, empty table (replacing one of the same name): open with 0x142 and the remove flag, then
// close. Returns the open's result, or else the close's (its commit's).
int32_t Create(Drv_FCB& fcb);

// Commits and frees the per-table state; 0 when the table is not open, else the commit's result.
// A table whose file raised the fatal corruption error is closed without writing anything.
int32_t Close(Drv_FCB& fcb);

// Deletes every record of the open table and writes its definition and fresh statistics again.
int32_t Empty(Drv_FCB& fcb);

// Removes the declared table; the operating-system file goes with its last table.
int32_t RemoveTable(Drv_FCB& fcb);

// Copies (move false) or renames (move true) the declared table or whole file to `target`. A
// failure at any point leaves the table whole in the source or whole in the target, and a
// target file that the operation created is deleted again when it fails.
int32_t CopyOrRename(Drv_FCB& fcb, const char* target, bool move);

// True when the control block's table is open.
bool IsOpen(const Drv_FCB& fcb);

// Inserts a fresh statistics record (both words 0) for the subject into the cursor's store
// (the table's file, or a dynamic index's private store) and leaves the cursor on it.
void InsertStatistics(Drv_FCB& fcb, uint8_t subject, Cursor& cursor);

}  // namespace qvl::tables
