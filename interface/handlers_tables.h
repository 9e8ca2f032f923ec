// Handlers of the table and record operations, and the after-operation step, plugged into the
// entry's dispatch (interface/dispatch.h).
//
// The handlers register themselves when their files are linked. A program that links the
// interface library statically (rather than loading the driver) calls LinkTableHandlers once
// so that the linker keeps them; calling it again does nothing.
//
// Thread-safety: registration happens before the first call of the entry.
#pragma once

namespace qvl {

void LinkTableHandlers();

// The per-file handler groups (each registers its operations; called by LinkTableHandlers).
void RegisterFileHandlers();
void RegisterRecordHandlers();
void RegisterLockHandlers();
void RegisterKeyHandlers();
void RegisterMemoHandlers();
void RegisterBuildHandlers();

struct CallContext;
struct Drv_FCB;
// The control block of a call whose table is open with a record buffer that fits its records;
// null otherwise (record and key operations are then not available).
Drv_FCB* OpenTableOf(CallContext& ctx);

}  // namespace qvl
