// The driver's single code entry, exported undecorated as QUORVEL.
//
// The runtime calls it for every file statement with the operation number,
// the program's declaration and the start of the argument list (4-byte
// slots); it returns the numeric result. See interface/dispatch.h for how
// operations are handled and host/operation_catalogue.h for what each
// operation takes.
//
// Thread-safety: any thread may call it; ordinary calls of a process run one
// at a time (EntryLock for reading, then EntrySection). Operation 0x23 takes
// EntryLock for writing and keeps it for the calling thread until its 0x27.
// A thread may call the entry again from inside a call (nested calls).
#pragma once

#include <cstdint>

#include "host/file_decl.h"

extern "C" int32_t QUORVEL(int32_t op, qvl::FileDecl* decl, void* args);

namespace qvl {

// Creates the process-wide locks of the entry (EntryLock, EntrySection,
// BindSection). Called at library load, so that they exist before and are
// destroyed after everything that uses them.
void CreateEntryLocks();

}  // namespace qvl
