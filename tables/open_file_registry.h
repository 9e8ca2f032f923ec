// The open-file registry: one StoreFile per physical file, shared by every table open of that
// file in the same scope.
//
// There is one process-wide list and one list per thread. A declaration with the per-thread
// attribute uses its thread's list, all others the process-wide list. An entry owns its name copy
// and its StoreFile; `users` counts the table opens that use it. Names are compared ignoring
// case. A second open with another access mode merges the modes and reopens the shared file; when
// that reopen fails, the open fails with its error and the earlier opens keep their mode.
// An entry whose file failed to open stays listed until its caller releases it.
//
// Lifecycle hooks: RegistryOnLoad / RegistryOnUnload set up and tear down the transaction set
// and free the process-wide list; a thread's list is freed when the thread ends (its files are
// closed then, whatever their users).
//
// Thread-safety: the process-wide list has no lock of its own; callers run inside the entry's
// section. Per-thread lists are touched only by their thread.
#pragma once

#include <cstdint>

namespace qvl {

struct StoreFile;

struct OpenFileEntry {
    char* name;           // own NUL-terminated copy
    StoreFile* file;      // created and owned by the entry
    int32_t users;        // table opens using the file
    OpenFileEntry* next;  // next entry of the same list
};

// Finds or creates the entry of `name` and returns its file; *error is 0 or the open's error
// (the file is returned also on error: release it).
StoreFile* RegistryAcquire(const char* name, const char* owner, uint32_t mode, bool perThread,
                           int32_t* error);

// Gives one user back; the last user destroys the file and the entry (a file still enlisted in a
// multi-file transaction lingers without users until the transaction is over), others leave
// writer mode.
void RegistryRelease(StoreFile* file, bool perThread);

// Destroys every entry of a list with its file, regardless of users.
void RegistryFreeList(OpenFileEntry*& head);

// The list heads (the calling thread's for perThread).
OpenFileEntry*& RegistryHead(bool perThread);

// Number of users of the entry holding `file` in the list, 0 when it is not listed.
int32_t RegistryUsers(const StoreFile* file, bool perThread);

// Start-up and shut-down of the transaction set and the process-wide list.
void RegistryOnLoad();
void RegistryOnUnload();
void RegistryOnThreadEnd();

}  // namespace qvl
