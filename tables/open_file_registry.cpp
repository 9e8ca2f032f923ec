#include "tables/open_file_registry.h"

#include <cstring>
#include <memory>
#include <utility>

#include "engine/lock_protocol.h"
#include "engine/os_file.h"
#include "engine/store_file.h"
#include "engine/txn_set.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/platform.h"
#include "tables/store_ops.h"

namespace qvl {

namespace {

OpenFileEntry* g_processHead = nullptr;

bool EqualIgnoringCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        const int ca = Orv_isftoupper(static_cast<unsigned char>(*a));
        const int cb = Orv_isftoupper(static_cast<unsigned char>(*b));
        if (ca != cb) return false;
    }
    return *a == 0 && *b == 0;
}

// Names are compared ignoring case. Where the file system tells cases apart, two names that
// differ only in case are two files, so such names share an entry only when they name the
// same file.
bool SameName(const char* listed, const char* name) {
    if (std::strcmp(listed, name) == 0) return true;
    if (!EqualIgnoringCase(listed, name)) return false;
    return platform::Current().SameFile(listed, name);
}

void DestroyEntry(OpenFileEntry* e) {
    if (e->file != nullptr) {
        const std::unique_ptr<StoreFile> file(std::exchange(e->file, nullptr));
        // A file that is still in a commit keeps its changes only through Release.
        Release(*file);
    }
    Orv_Free(e->name);
    Orv_Free(e);
}

// A thread's list is its own instance of the runtime's thread-local template; the runtime
// destroys it when the thread ends, so the list goes with the thread whether the driver is
// loaded as a library or linked in statically.
struct ThreadList {
    OpenFileEntry* head;
};

void FreeThreadList(void* block) {
    RegistryFreeList(static_cast<ThreadList*>(block)->head);
}

ThreadTemplate g_threadList = {sizeof(ThreadList), nullptr, &FreeThreadList, 0};

// A file whose last user went while it was enlisted in a multi-file transaction stays listed
// (with no users) until the transaction is over: the transaction still refers to it and commits
// or drops its changes. Such entries are destroyed by the next release or acquisition after.
void SweepFinished(OpenFileEntry*& head) {
    for (OpenFileEntry** link = &head; *link != nullptr;) {
        OpenFileEntry* e = *link;
        if (e->users <= 0 && !e->file->enlisted) {
            *link = e->next;
            DestroyEntry(e);
        } else {
            link = &e->next;
        }
    }
}

}  // namespace

OpenFileEntry*& RegistryHead(bool perThread) {
    if (!perThread) return g_processHead;
    return ThreadInstance<ThreadList>(&g_threadList)->head;
}

StoreFile* RegistryAcquire(const char* name, const char* owner, uint32_t mode, bool perThread,
                           int32_t* error) {
    *error = 0;
    OpenFileEntry*& head = RegistryHead(perThread);
    SweepFinished(head);
    for (OpenFileEntry* e = head; e != nullptr; e = e->next) {
        if (!SameName(e->name, name)) continue;
        StoreFile& f = *e->file;
        if (f.opened && f.mode != DataFileModeOf(mode).mode) {
            // An open that needs more of the file than the merged reopen got fails with its
            // error (the earlier opens keep their mode); it still counts as a user until its
            // close, like a first open that failed.
            DataFileMode m{f.mode, f.shared, f.denyWrite};
            *error = MergeAndReopen(f.os, m, mode);
            f.mode = m.mode;
        }
        ++e->users;
        return e->file;
    }
    OpenFileEntry* e = static_cast<OpenFileEntry*>(Orv_Alloc(sizeof(OpenFileEntry)));
    if (e == nullptr) {
        *error = err::kNoMemory;
        return nullptr;
    }
    e->name = Orv_StrDup(name);
    e->users = 1;
    e->file = CreateStoreFile().release();
    e->next = head;
    head = e;
    *error = OpenStoreFile(*e->file, name, mode, owner);
    if (*error == 0) e->file->opened = true;
    return e->file;
}

void RegistryRelease(StoreFile* file, bool perThread) {
    OpenFileEntry*& head = RegistryHead(perThread);
    for (OpenFileEntry* e = head; e != nullptr; e = e->next) {
        if (e->file != file) continue;
        if (--e->users > 0 && file->opened) LeaveWriterMode(*file);
        break;
    }
    SweepFinished(head);
}

void RegistryFreeList(OpenFileEntry*& head) {
    while (head != nullptr) {
        OpenFileEntry* e = head;
        head = e->next;
        DestroyEntry(e);
    }
}

int32_t RegistryUsers(const StoreFile* file, bool perThread) {
    for (OpenFileEntry* e = RegistryHead(perThread); e != nullptr; e = e->next)
        if (e->file == file) return e->users;
    return 0;
}

void RegistryOnLoad() {
    SetUpTxnSet(ProcessTxnSet());
}

void RegistryOnUnload() {
    TearDownTxnSet(ProcessTxnSet());
    RegistryFreeList(g_processHead);
}

void RegistryOnThreadEnd() {
    RegistryFreeList(RegistryHead(true));
}

}  // namespace qvl
