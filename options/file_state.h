// Saved file states: a snapshot of a program's place in one declared file, taken by SAVE and
// gone back to by RESTORE, as often as the program likes, until FREE.
//
// A state holds whether the file was open and with which access mode, the state flags the
// runtime keeps (stream, lock, watch and hold requests), the last operation and the last
// statement recorded in the control block with the positions they need (the reset position,
// the position sequential reading continues from, the file position of the current record),
// the current key, the hold time, the arguments of the last SET, the record buffer with its
// memos (and, when asked, the BLOBs' bytes) and the host's error state.
//
// A restore does not move the table itself: it issues the program's own file statements
// (open, close, reset, next, get again, set, hold, watch ...), which come back through the
// driver's entry as nested calls on the same thread; the control block may be replaced on the
// way (a reopen), so the declaration is what a state refers to. At the end the record buffer
// and memos and the host's error state are put back, so that the errors of the statements it
// issued are not left behind; only the restore's own result reports.
//
// Handles. The handle a program receives is the state's address as a number. Every live state
// of the process is kept in a registry, and a restore or free looks the handle up there before
// anything else: a handle that names no live state (freed, stale or made up) is refused with
// 78 and nothing is read through it.
//
// Ownership: the registry owns the states; a state never leaves memory and is never written to
// a file. States still live when the process ends are released with the registry.
// Thread-safety: under the entry's serialisation (every call runs one at a time).
#pragma once

#include <cstdint>

#include "host/drv_fcb.h"

namespace qvl::options {

// Takes a snapshot of the declaration's state and returns its handle. BLOBs' bytes are copied
// only when withBlobs is set. Never fails (short of memory, which the entry reports as 8); the
// positions it takes through the file statements leave the host's error state as it was.
// REQUIRES: fcb.decl is the declaration the control block is bound to.
uint32_t SaveFileState(Drv_FCB& fcb, bool withBlobs);

// Goes back to the state of `handle` on `decl`. With restoreRecord the state's record buffer,
// memos and (when saved) BLOBs are put back, without it the buffer and memos keep what they
// hold now. Returns 0; 78 when the handle is no live state (nothing done); 47 when the state
// belongs to another declaration (nothing done); 35 when sequential reading no longer finds
// the current record where the state left it; the error of the direct re-read of the current
// record; or the error of the open that the reopen of a closed file met.
int32_t RestoreFileState(FileDecl* decl, uint32_t handle, bool restoreRecord);

// Destroys the state of `handle`. 0 for a live handle and for 0 (nothing to free); 78 for a
// handle that names no live state, which is left alone.
int32_t FreeFileState(uint32_t handle);

}  // namespace qvl::options
