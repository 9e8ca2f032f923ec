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
void RegisterStateHandlers();

struct CallContext;
struct Drv_FCB;
// The control block of a call whose table is open with a record buffer that fits its records;
// null otherwise (record and key operations are then not available).
Drv_FCB* OpenTableOf(CallContext& ctx);

// The driver's own BLOB properties (handlers_memos.cpp), for what the property tables do not
// answer: the size (31929; a set resizes), the memory handle (31894; a set takes the contents
// of that block) and the touched flag (31899, get only). Any other number reads as "0" and is
// set without effect.
int32_t SetDriverBlobProperty(CallContext& ctx);
int32_t GetDriverBlobProperty(CallContext& ctx);

}  // namespace qvl
