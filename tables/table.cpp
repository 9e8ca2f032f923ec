#include "tables/table.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/host_services.h"
#include "tables/build.h"
#include "tables/definition.h"
#include "tables/navigation.h"
#include "tables/open_file_registry.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table_names.h"

namespace qvl::tables {

namespace {

bool PerThread(const Drv_FCB& fcb) {
    return (fcb.attributes & FCB_ATTR_THREAD) != 0;
}

StoreFile& KeyStore(Drv_KCB& k) {
    return *static_cast<StoreFile*>(k.store);
}

bool IsDynamicIndex(const Drv_KCB& k) {
    return (k.flags & KCB_RUNTIME_COMPONENTS) != 0;
}

void StatisticsKey(uint8_t* key, uint32_t tableStored, uint8_t subject) {
    std::memcpy(key, &tableStored, 4);
    key[4] = kKindStatistics;
    key[5] = subject;
}

void CollationKey(uint8_t* key, uint32_t tableStored) {
    std::memcpy(key, &tableStored, 4);
    key[4] = kKindCollation;
    key[5] = kCollationKeyByte;
}

// The read image, the stored copy, a key store and cursor per key, a cursor per memo.
void AllocateTableState(Drv_FCB& fcb) {
    const uint32_t len = fcb.recordLen != 0 ? fcb.recordLen : 1;
    if (fcb.watchImage == nullptr) fcb.watchImage = static_cast<uint8_t*>(Orv_Alloc(len));
    if (fcb.compareImage == nullptr) fcb.compareImage = static_cast<uint8_t*>(Orv_Alloc(len));
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        k.index = i;
        k.fileKeyNumber = i;
        if (k.store == nullptr) k.store = IsDynamicIndex(k) ? NewPrivateStore() : fcb.file;
        if (k.cursor == nullptr) k.cursor = NewCursor(KeyStore(k));
    }
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        if (m.cursor == nullptr) m.cursor = NewCursor(*fcb.file);
    }
}

// Abandons the uncommitted changes of each dynamic index's private store.
void AbandonDynamicIndexes(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        if (k.store != nullptr && k.store != fcb.file) AbandonFile(KeyStore(k));
    }
}

// Writes the definition and the fresh statistics records of a table that has no records.
void WriteFreshTable(Drv_FCB& fcb) {
    ProcessDefinition(fcb, DefinitionDirection::kWrite);
    InsertStatistics(fcb, kSubjectData, *fcb.statsCursor);
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        // A dynamic index's private store may still hold the statistics of an earlier build.
        uint8_t key[kStatisticsKeyLength];
        StatisticsKey(key, fcb.tableNumber, static_cast<uint8_t>(k.fileKeyNumber));
        if (k.store != fcb.file) {
            if (Record* old = FindExact(KeyStore(k), key, sizeof key))
                DeleteRecord(KeyStore(k), old);
        }
        InsertStatistics(fcb, static_cast<uint8_t>(k.fileKeyNumber), *k.cursor);
    }
}

void PositionStatisticsCursors(Drv_FCB& fcb) {
    uint8_t key[kStatisticsKeyLength];
    StatisticsKey(key, fcb.tableNumber, kSubjectData);
    CursorSetKey(*fcb.statsCursor, key, sizeof key);
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        StatisticsKey(key, fcb.tableNumber, static_cast<uint8_t>(k.fileKeyNumber));
        CursorSetKey(*k.cursor, key, sizeof key);
    }
}

void SetOemAttribute(Drv_FCB& fcb, bool oem) {
    if (oem)
        fcb.attributes |= FCB_ATTR_OEM;
    else
        fcb.attributes &= static_cast<uint8_t>(~FCB_ATTR_OEM);
}

// Loads (and with the remove flag deletes) the collation record; when creating, writes a new
// one from the host's collation data and the declaration's OEM setting.
void HandleCollation(Drv_FCB& fcb, bool removeFlag, bool creating) {
    uint8_t key[kCollationKeyLength];
    CollationKey(key, fcb.tableNumber);
    if (Record* r = FindExact(*fcb.file, key, sizeof key)) {
        if (fcb.collation == nullptr) fcb.collation = Orv_Alloc(kCollationSize);
        const uint32_t n = r->DataLength() > 1 ? r->DataLength() - 1u : 0u;
        std::memcpy(fcb.collation, r->Data() + 1, n < kCollationSize ? n : kCollationSize);
        SetOemAttribute(fcb, r->DataLength() >= 1 && r->Data()[0] == 1);
        if (removeFlag) DeleteRecord(*fcb.file, r);
    }
    if (creating) {
        if (fcb.collation == nullptr) fcb.collation = Orv_Alloc(kCollationSize);
        Orv_AccessColSeqInfo(fcb.collation);
        const bool oem = fcb.decl != nullptr ? (fcb.decl->attributes & FILE_ATTR_OEM) != 0
                                             : (fcb.attributes & FCB_ATTR_OEM) != 0;
        SetOemAttribute(fcb, oem);
        Record* c = NewRecord(kCollationKeyLength, kCollationDataLength);
        std::memcpy(c->Bytes(), key, sizeof key);
        c->Data()[0] = oem ? 1 : 0;
        std::memcpy(c->Data() + 1, fcb.collation, kCollationSize);
        InsertRecord(*fcb.file, c);
    }
}

void SetFullName(Drv_FCB& fcb, const ParsedName& parsed) {
    const std::string full = FullTableName(parsed);
    Orv_Free(fcb.name);
    fcb.name = Orv_StrDup(full.c_str());
    CurrentCorruptionContext().hostFile = fcb.name;
}


// The control blocks whose tables are open, so that a close that drops a file's uncommitted
// changes can tell the other declarations of that file whose changes went with them.
std::vector<Drv_FCB*>& OpenTables() {
    static std::vector<Drv_FCB*> open;
    return open;
}

void ForgetOpenTable(Drv_FCB& fcb) {
    auto& open = OpenTables();
    open.erase(std::remove(open.begin(), open.end(), &fcb), open.end());
}

// How a table is closed:
//   kCommit       the ordinary close: the file is committed and cut to its content;
//   kWriteNothing after a failed open or copy: nothing is written to the file, the changes of
//                 other declarations on it stay theirs (a last user drops what a first read of
//                 a new file left pending, so that the release writes nothing either);
//   kDropChanges  after damage in a changing operation: the file's uncommitted changes are
//                 dropped, and every other declaration that had changes among them gets the
//                 site code as its pending corruption code, so that it learns of the loss.
enum class CloseAction { kCommit, kWriteNothing, kDropChanges };

void DropFileChanges(Drv_FCB& fcb, StoreFile& file, uint32_t site) {
    if (site != 0 && (file.updateInProgress || file.enlisted)) {
        for (Drv_FCB* other : OpenTables()) {
            if (other == &fcb || other->file != &file || other->pendingCorruption != 0) continue;
            if (other->opsSinceCommit != 0 || file.enlisted) other->pendingCorruption = site;
        }
    }
    AbandonFile(file);
}

// What a close does to the file of its table; returns the commit's result.
int32_t FinishFile(Drv_FCB& fcb, StoreFile& file, CloseAction action, uint32_t site) {
    switch (action) {
        case CloseAction::kDropChanges:
            // Nothing more may reach a damaged file: this table's locks go and the file's
            // uncommitted changes are dropped, so that the last release has nothing to write.
            ReleaseAllAtClose(file, StoredToNative(fcb.tableNumber));
            DropFileChanges(fcb, file, site);
            return 0;
        case CloseAction::kWriteNothing:
            if (RegistryUsers(&file, PerThread(fcb)) <= 1) AbandonFile(file);
            return 0;
        case CloseAction::kCommit:
            if (!file.opened) return 0;
            {
                // The truncation itself cuts nothing that a failed commit left.
                const int32_t committed = CommitFile(file);
                const int32_t truncated = tables::TruncateToContent(file);
                return committed != 0 ? committed : truncated;
            }
    }
    return 0;
}

int32_t CloseTable(Drv_FCB& fcb, CloseAction action, uint32_t site = 0) {
    if ((fcb.opFlags & kOpTableOpen) == 0) {
        // Nothing is open that the code could guard.
        fcb.pendingCorruption = 0;
        return 0;
    }
    fcb.opFlags &= static_cast<uint16_t>(~kOpTableOpen);
    ForgetOpenTable(fcb);
    Orv_Free(fcb.watchImage);
    Orv_Free(fcb.compareImage);
    Orv_Free(fcb.positionBuffer);
    FreePosition(fcb);
    fcb.watchImage = fcb.compareImage = nullptr;
    fcb.positionBuffer = nullptr;

    int32_t result = 0;
    StoreFile* file = fcb.file;
    if (fcb.pendingCorruption != 0) {
        action = CloseAction::kDropChanges;
        site = fcb.pendingCorruption;
    }
    // A commit that meets damage drops the file's changes and is raised on once everything of
    // the table is freed and its file given back.
    std::exception_ptr failure;
    if (file != nullptr) {
        try {
            result = FinishFile(fcb, *file, action, site);
        } catch (const CorruptionError& e) {
            failure = std::current_exception();
            DropFileChanges(fcb, *file, e.site);
        } catch (...) {
            failure = std::current_exception();
            AbandonFile(*file);
        }
    }
    fcb.pendingCorruption = 0;
    FreeCursor(fcb.statsCursor);
    FreeCursor(fcb.dataCursor);
    fcb.statsCursor = nullptr;
    fcb.dataCursor = nullptr;
    Orv_Free(fcb.collation);
    fcb.collation = nullptr;
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        FreeCursor(k.cursor);
        k.cursor = nullptr;
        if (k.store != nullptr && k.store != file) {
            StoreFile* store = static_cast<StoreFile*>(k.store);
            DestroyStore(store);
            // A dynamic index must be given components and built again after the next open.
            Orv_Free(k.components);
            k.components = nullptr;
            k.nComponents = 0;
        }
        k.store = nullptr;
    }
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        FreeCursor(m.cursor);
        m.cursor = nullptr;
        FreeBlobContents(m);
        Orv_Free(m.watchCopy);
        m.watchCopy = nullptr;
    }
    if (file != nullptr) RegistryRelease(file, PerThread(fcb));
    fcb.file = nullptr;
    fcb.tableNumber = 0;
    fcb.currentPointer = 0;
    fcb.opFlags &= static_cast<uint16_t>(~(kOpHeld | kOpWatched | kOpMemosNotLoaded));
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace

bool IsOpen(const Drv_FCB& fcb) {
    return (fcb.opFlags & kOpTableOpen) != 0;
}

void InsertStatistics(Drv_FCB& fcb, uint8_t subject, Cursor& cursor) {
    Record* r = NewRecord(kStatisticsKeyLength, kStatisticsDataLength);
    StatisticsKey(r->Bytes(), fcb.tableNumber, subject);
    std::memset(r->Data(), 0, kStatisticsDataLength);
    CursorSet(cursor, r, true);  // inserted into the cursor's store, which it stays on
}

namespace {

// Open table with the choice of comparing the stored definition (a rename moves a table
// whatever its declaration says, as remove does, but deletes nothing while opening).
int32_t OpenTableAs(Drv_FCB& fcb, uint32_t mode, bool removeFlag, bool compare) {
    ParsedName parsed;
    if (const int32_t e = ParseTableName(fcb.name, parsed)) return e;

    fcb.opFlags |= kOpTableOpen;
    OpenTables().push_back(&fcb);
    int32_t error = 0;
    fcb.file = RegistryAcquire(parsed.file, fcb.owner, mode, PerThread(fcb), &error);
    if (error != 0 || fcb.file == nullptr) return error != 0 ? error : err::kNoMemory;
    StoreFile& file = *fcb.file;

    const bool createBit = (mode & kModeCreate) != 0;
    if (removeFlag || createBit) EnterWriterMode(file);
    fcb.statsCursor = NewCursor(file);
    fcb.dataCursor = NewCursor(file);

    int32_t result = 0;
    bool found = false;
    fcb.tableNumber = 0;
    if (Record* nameRecord = FindTable(file, parsed.table, &fcb.tableNumber)) {
        found = true;
        if (removeFlag) DeleteRecord(file, nameRecord);
    }

    // The create bit without the remove flag (an open that may create the file) opens a table
    // that exists as it is: making it anew would meet its name record.
    const bool creating = createBit && (removeFlag || !found);
    if (creating) {
        AllocateTableState(fcb);
        if (found) {
            DeleteTableRecords(file, fcb.tableNumber);
            AbandonDynamicIndexes(fcb);
        }
        fcb.tableNumber = TakeNumber(file);
        InsertTableName(file, parsed.table, fcb.tableNumber);
        WriteFreshTable(fcb);
    } else if (!found) {
        result = err::kFileNotFound;
    } else {
        if ((fcb.record == nullptr || fcb.recordLen == 0) && fcb.nMemos == 0)
            ProcessDefinition(fcb, DefinitionDirection::kRead);
        else if (compare)
            result = ProcessDefinition(fcb, DefinitionDirection::kCompare);
        if (result == 0) {
            AllocateTableState(fcb);
            PositionStatisticsCursors(fcb);
        }
    }

    if (result == 0) SetFullName(fcb, parsed);
    if (found || creating) HandleCollation(fcb, removeFlag, creating);
    return result;
}

// Runs a step of a table operation; when it unwinds (damage, memory), the table is closed
// first, with `action` for what the step may have changed. Damage is then the step's result,
// 90, with the site code already in the file error: with the table closed there is nothing
// left for a pending code to guard, so it is not raised on to the entry (whose landing would
// keep one, refusing every later open of the declaration). Other failures go on.
template <class Step>
int32_t ClosingOnUnwind(Drv_FCB& fcb, CloseAction action, Step&& step) {
    try {
        return step();
    } catch (const CorruptionError& e) {
        CloseTable(fcb, action, e.site);
        return err::kCorrupt;
    } catch (...) {
        CloseTable(fcb, action == CloseAction::kCommit ? CloseAction::kWriteNothing : action);
        throw;
    }
}

// Deletes the table-name record of the open table and its collation record.
void DeleteNameAndCollation(Drv_FCB& fcb) {
    ParsedName parsed;
    if (ParseTableName(fcb.name, parsed) == 0) {
        uint32_t number = 0;
        if (Record* r = FindTable(*fcb.file, parsed.table, &number))
            if (number == fcb.tableNumber) DeleteRecord(*fcb.file, r);
    }
    uint8_t key[kCollationKeyLength];
    CollationKey(key, fcb.tableNumber);
    if (Record* r = FindExact(*fcb.file, key, sizeof key)) DeleteRecord(*fcb.file, r);
}

}  // namespace

int32_t OpenTable(Drv_FCB& fcb, uint32_t mode, bool removeFlag) {
    return OpenTableAs(fcb, mode, removeFlag, !removeFlag);
}

int32_t Open(Drv_FCB& fcb, uint32_t mode) {
    if ((mode & 3) == 1) return err::kAccessDenied;
    // A plain open changes nothing; one with the create bit may have made the table.
    const CloseAction onUnwind =
        (mode & kModeCreate) != 0 ? CloseAction::kDropChanges : CloseAction::kWriteNothing;
    const int32_t result =
        ClosingOnUnwind(fcb, onUnwind, [&] { return OpenTableAs(fcb, mode, false, true); });
    if (result != 0) CloseTable(fcb, CloseAction::kWriteNothing);
    return result;
}

int32_t Close(Drv_FCB& fcb) {
    return ClosingOnUnwind(fcb, CloseAction::kDropChanges,
                           [&] { return CloseTable(fcb, CloseAction::kCommit); });
}

int32_t Create(Drv_FCB& fcb) {
    const int32_t result = ClosingOnUnwind(fcb, CloseAction::kDropChanges, [&] {
        return OpenTableAs(fcb, kModeDriverCreate, true, false);
    });
    if (result != 0) {
        CloseTable(fcb, CloseAction::kWriteNothing);
        return result;
    }
    // The new table exists only once its commit succeeded.
    return Close(fcb);
}

int32_t Empty(Drv_FCB& fcb) {
    StoreFile& file = *fcb.file;
    EnterWriterMode(file);
    // The current record goes with the others: its hold goes first.
    ReleaseHold(fcb);
    fcb.opFlags &= static_cast<uint16_t>(~(kOpWatched | kOpMemosNotLoaded));
    DeleteTableRecords(file, fcb.tableNumber);
    AbandonDynamicIndexes(fcb);
    fcb.currentPointer = 0;
    WriteFreshTable(fcb);
    return 0;
}

int32_t RemoveTable(Drv_FCB& fcb) {
    return ClosingOnUnwind(fcb, CloseAction::kDropChanges, [&]() -> int32_t {
        const int32_t result = OpenTableAs(fcb, kModeDriver, true, false);
        if (result != 0) {
            CloseTable(fcb, CloseAction::kWriteNothing);
            return result;
        }
        if (fcb.file == nullptr) return CloseTable(fcb, CloseAction::kWriteNothing);
        if (!AnyTableLeft(*fcb.file)) {
            // The file goes with its last table: nothing more is written to it.
            AbandonFile(*fcb.file);
            const int32_t e = DeletePhysicalFile(*fcb.file);
            CloseTable(fcb, CloseAction::kWriteNothing);
            return e;
        }
        EnterWriterMode(*fcb.file);
        DeleteTableRecords(*fcb.file, fcb.tableNumber);
        AbandonDynamicIndexes(fcb);
        return CloseTable(fcb, CloseAction::kCommit);
    });
}

namespace {

// Copies the source table's records into the target file under table number T, offsetting
// record numbers by B; the source is left as it is. A rename leaves the collation record
// behind, as every rename does. Returns the largest new record number (native), or B when none.
uint32_t CopyTableRecords(StoreFile& source, uint32_t sourceStored, StoreFile& target,
                          uint32_t targetStored, uint32_t offset, bool move) {
    uint32_t largest = offset;
    uint8_t prefix[4];
    std::memcpy(prefix, &sourceStored, 4);
    Record* r = FindNext(source, prefix, 4);
    while (r != nullptr && r->keyLength >= 5 && std::memcmp(r->Bytes(), prefix, 4) == 0) {
        if (move && r->Bytes()[4] == kKindCollation) {
            r = NextRecord(source, r);
            continue;
        }
        // Step on from a key copy: inserting into the target may change the source's pages
        // (within one file they are the same).
        const OwnedRecord keyCopy(CopyKey(*r));
        Record* clone = CopyRecord(*r);
        uint8_t* b = clone->Bytes();
        std::memcpy(b, &targetStored, 4);
        const uint8_t kind = b[4];
        auto shift = [&](uint8_t* p) {
            const uint32_t n = GetBE32(p) + offset;
            PutBE32(p, n);
            if (n > largest) largest = n;
        };
        if ((kind == kKindData || kind == kKindMemoChunk) && clone->keyLength >= 9) {
            shift(b + 5);
        } else if (kind == kKindStatistics && clone->DataLength() >= 8) {
            const uint32_t second = GetLE32(clone->Data() + 4);
            if (second != 0) PutLE32(clone->Data() + 4, second + offset);
        } else if (kind <= 0xF2 && clone->length >= 9) {
            uint8_t* p = b + clone->length - 4;
            const uint32_t n = GetBE32(p) + offset;
            PutBE32(p, n);
        }
        InsertRecord(target, clone);
        r = NextRecord(source, keyCopy.get());
    }
    return largest;
}

// The target file of a copy or rename, held from the registry for the length of the operation.
class TargetFile {
  public:
    TargetFile(const std::string& name, const char* owner, bool perThread)
        : name_(name), perThread_(perThread), created_(!FileExists(name.c_str())) {
        file_ = RegistryAcquire(name.c_str(), owner, kModeDriverCreate, perThread, &error_);
        if (error_ == 0 && file_ == nullptr) error_ = err::kNoMemory;
    }
    ~TargetFile() { Release(); }
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    int32_t error() const { return error_; }
    StoreFile& file() { return *file_; }
    // What this operation changed in the target is dropped when it fails.
    void MarkChanged() { changed_ = true; }
    void DropChanges(Drv_FCB& fcb, uint32_t site) {
        if (changed_ && file_ != nullptr) DropFileChanges(fcb, *file_, site);
        changed_ = false;
    }
    // The target holds what the operation made of it: it stays, however it came to exist.
    void Keep() {
        created_ = false;
        changed_ = false;
    }
    // Gives the file back to the registry; a file that this operation created and that holds
    // nothing of it is deleted again.
    void Release() {
        if (file_ == nullptr) return;
        const bool last = RegistryUsers(file_, perThread_) <= 1;
        if (changed_) AbandonFile(*file_);
        RegistryRelease(file_, perThread_);
        file_ = nullptr;
        if (created_ && last) platform::Current().Delete(name_.c_str());
    }

  private:
    std::string name_;
    bool perThread_;
    bool created_;
    bool changed_ = false;
    int32_t error_ = 0;
    StoreFile* file_ = nullptr;
};

// Copy or rename into another file, or a rename within one. The source table is open (without
// having changed anything) and the target is held in writer mode.
//
// A failure at any point leaves the table whole in the source or whole in the target: the
// target is committed first, and only then does a rename delete the source's records; when
// the source's commit fails after that, the copy is taken out of the target again.
int32_t CopyInto(Drv_FCB& fcb, TargetFile& target, const ParsedName& to, bool move,
                 bool& sourceChanged) {
    StoreFile& tf = target.file();
    StoreFile& source = *fcb.file;
    uint32_t existing = 0;
    if (Record* nameRecord = FindTable(tf, to.table, &existing)) {
        if (move) {
            CloseTable(fcb, CloseAction::kWriteNothing);
            return err::kAccessDenied;
        }
        target.MarkChanged();
        DeleteRecord(tf, nameRecord);
        DeleteTableRecords(tf, existing);
    }

    if (move && &source == &tf) {
        // Within one file a rename only names the same table number anew.
        target.MarkChanged();
        sourceChanged = true;
        DeleteNameAndCollation(fcb);
        InsertTableName(tf, to.table, fcb.tableNumber);
        const int32_t result = CloseTable(fcb, CloseAction::kCommit);
        target.Keep();
        return result;
    }

    target.MarkChanged();
    const uint32_t t = TakeNumber(tf);
    const uint32_t b = StoredToNative(TakeNumber(tf));
    const uint32_t largest = CopyTableRecords(source, fcb.tableNumber, tf, t, b, move);
    SetNumberCounter(tf, NativeToStored(largest));
    InsertTableName(tf, to.table, t);
    int32_t result = CommitFile(tf);
    if (result != 0) {
        // The target dropped the copy; the source is as it was.
        CloseTable(fcb, CloseAction::kCommit);
        return result;
    }
    target.Keep();
    if (!move) return CloseTable(fcb, CloseAction::kCommit);

    EnterWriterMode(source);
    sourceChanged = true;
    DeleteNameAndCollation(fcb);
    DeleteTableRecords(source, fcb.tableNumber);
    AbandonDynamicIndexes(fcb);
    result = CloseTable(fcb, CloseAction::kCommit);
    if (result != 0) {
        // The source kept its table: take the copy out of the target again. Should that commit
        // fail as well, the table is whole in both files.
        EnterWriterMode(tf);
        uint32_t copied = 0;
        if (Record* nameRecord = FindTable(tf, to.table, &copied)) DeleteRecord(tf, nameRecord);
        DeleteTableRecords(tf, t);
        CommitFile(tf);
    }
    return result;
}

}  // namespace

int32_t CopyOrRename(Drv_FCB& fcb, const char* targetName, bool move) {
    // Only the table part of the target is upper-cased (by the parse): file names keep their
    // case, which matters where the file system tells cases apart.
    const std::string target = targetName != nullptr ? targetName : "";
    const bool fileHasTable = fcb.name != nullptr && HasTableSeparator(fcb.name, 1);

    // Whole-file path.
    if (!HasTableSeparator(target.c_str()) && !fileHasTable) {
        char source[kMaxPath] = {}, dest[kMaxPath] = {};
        bool ok = drv_ChkName(fcb.name, source, kDefaultExtension, 0) == 0;
        if (ok) {
            if (drv_PathIsDirectory(target.c_str())) {
                std::strncpy(dest, target.c_str(), sizeof dest - 1);
            } else {
                ok = drv_ChkName(target.c_str(), dest, kDefaultExtension, 0) == 0;
            }
        }
        if (ok && drv_CopyOrRenameFile(source, dest, move ? 1 : 0) == 0) return 0;
    }

    // Table path. The source is opened first, changing nothing: a source that cannot be opened
    // leaves the target untouched.
    ParsedName to;
    if (const int32_t e = ParseTableName(target.c_str(), to)) return e;
    int32_t result = ClosingOnUnwind(fcb, CloseAction::kWriteNothing,
                                     [&] { return OpenTableAs(fcb, kModeDriver, false, !move); });
    if (result != 0) {
        CloseTable(fcb, CloseAction::kWriteNothing);
        return result;
    }

    TargetFile tf(to.file, fcb.owner, PerThread(fcb));
    if (tf.error() != 0) {
        CloseTable(fcb, CloseAction::kWriteNothing);
        return tf.error();
    }
    // Damage in either file drops what this operation changed in the target; the source's
    // close then drops its own changes when the rename had begun to delete them.
    bool sourceChanged = false;
    try {
        EnterWriterMode(tf.file());
        return CopyInto(fcb, tf, to, move, sourceChanged);
    } catch (const CorruptionError& e) {
        CloseTable(fcb, sourceChanged ? CloseAction::kDropChanges : CloseAction::kWriteNothing,
                   e.site);
        tf.DropChanges(fcb, e.site);
        return err::kCorrupt;  // as ClosingOnUnwind: nothing is left open to guard
    } catch (...) {
        CloseTable(fcb, sourceChanged ? CloseAction::kDropChanges : CloseAction::kWriteNothing);
        tf.DropChanges(fcb, 0);
        throw;
    }
}

void RewriteCollation(Drv_FCB& fcb) {
    HandleCollation(fcb, true, true);
}

}  // namespace qvl::tables
