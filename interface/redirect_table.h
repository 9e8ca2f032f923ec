// The redirection table: which declarations are redirected to a remote
// driver, with the remote target and the driver name of each.
//
// An entry is keyed by the FileDecl* (followed by a 32-bit 0) and owns copies
// of both texts. The remote driver itself is reached through the runtime's
// remote-driver support (FindRemoteDriver, FindRemoteFile, CallRemoteFile,
// DestroyRemoteFile); without it (null function pointers) every lookup
// fails with 80.
//
// RedirectActive is set while at least one declaration of the process is
// redirected; a local open is refused then.
//
// Thread-safety: every operation takes the table's own lock; the table is
// created at library load (or on first use in a
// program linked with the driver) and lives until the library is unloaded.
#pragma once

#include <cstdint>

#include "host/file_decl.h"

namespace qvl {

namespace redirect {

// Adds (or replaces) the entry of a declaration. Returns 0, or 8 when a copy
// cannot be made. REQUIRES: decl, target and driverName non-null.
int32_t Add(FileDecl* decl, const char* target, const char* driverName);
// Finds the remote file of a redirected declaration: 80 without remote
// support, 2 for a null declaration, 95 when the declaration has no entry or
// the remote driver is not found, 96 when the remote driver gives no file.
int32_t Lookup(FileDecl* decl, void** remote);
// Removes the entry, destroying the remote file when the remote driver is
// found. Nothing happens for a declaration without entry.
void Remove(FileDecl* decl);
// Removes the entry without asking the remote driver (a redirection attempt
// that failed).
void Discard(FileDecl* decl);
// True while any declaration is redirected.
bool Active();
// Creates the table (called at library load, so that it outlives its users).
void CreateTable();
// The remote target of a declaration, or null (for tests and the
// property code). The text stays valid until the entry is removed.
const char* RemoteTarget(FileDecl* decl);

}  // namespace redirect

}  // namespace qvl
