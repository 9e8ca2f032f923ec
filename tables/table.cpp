#include "tables/table.h"

#include <cstring>
#include <string>

#include "engine/corruption.h"
#include "engine/cursor.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/platform.h"
#include "tables/definition.h"
#include "tables/navigation.h"
#include "tables/open_file_registry.h"
#include "tables/record_kinds.h"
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
    key[5] = 0x01;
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
        m.blobSize = 0;
        m.blobData = nullptr;
        m.blobHandle = nullptr;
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

}  // namespace

void FreeBlobContents(Drv_MCB& m) {
    if (m.blobHandle != nullptr) {
        platform::Current().MemUnlock(m.blobHandle);
        platform::Current().MemFree(m.blobHandle);
    }
    m.blobHandle = nullptr;
    m.blobData = nullptr;
    m.blobSize = 0;
}

namespace {

// Close with the choice of committing: a file deleted with its last table is not written again.
int32_t CloseTable(Drv_FCB& fcb, bool commit) {
    if ((fcb.opFlags & kOpTableOpen) == 0) return 0;
    fcb.opFlags &= static_cast<uint16_t>(~kOpTableOpen);
    Orv_Free(fcb.watchImage);
    Orv_Free(fcb.compareImage);
    Orv_Free(fcb.positionBuffer);
    FreePosition(fcb);
    fcb.watchImage = fcb.compareImage = nullptr;
    fcb.positionBuffer = nullptr;

    int32_t result = 0;
    StoreFile* file = fcb.file;
    if (file != nullptr) {
        if (fcb.pendingCorruption != 0) {
            // Nothing more may reach a damaged file: its locks go and its uncommitted changes
            // are dropped, so that the last release has nothing to write.
            ReleaseAllAtClose(*file, StoredToNative(fcb.tableNumber));
            AbandonFile(*file);
            fcb.pendingCorruption = 0;
        } else if (commit && file->opened) {
            result = CommitFile(*file);
            const int32_t truncated = tables::TruncateToContent(*file);
            if (result == 0) result = truncated;
        }
    }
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

int32_t OpenTable(Drv_FCB& fcb, uint32_t mode, bool removeFlag) {
    ParsedName parsed;
    if (const int32_t e = ParseTableName(fcb.name, parsed)) return e;

    fcb.opFlags |= kOpTableOpen;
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
        else if (!removeFlag)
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

int32_t Open(Drv_FCB& fcb, uint32_t mode) {
    if ((mode & 3) == 1) return err::kAccessDenied;
    const int32_t result = OpenTable(fcb, mode, false);
    if (result != 0) CloseTable(fcb, true);
    return result;
}

int32_t Create(Drv_FCB& fcb) {
    const int32_t result = OpenTable(fcb, kModeDriverCreate, true);
    CloseTable(fcb, true);
    return result;
}

int32_t Close(Drv_FCB& fcb) {
    return CloseTable(fcb, true);
}

int32_t Empty(Drv_FCB& fcb) {
    StoreFile& file = *fcb.file;
    EnterWriterMode(file);
    DeleteTableRecords(file, fcb.tableNumber);
    AbandonDynamicIndexes(fcb);
    fcb.currentPointer = 0;
    WriteFreshTable(fcb);
    return 0;
}

int32_t RemoveTable(Drv_FCB& fcb) {
    int32_t result = 0;
    try {
        result = OpenTable(fcb, kModeDriver, true);
    } catch (const CorruptionError& e) {
        // A damaged table can still be removed.
        fcb.pendingCorruption = e.site;
        result = 0;
    }
    if (result != 0) {
        CloseTable(fcb, true);
        return result;
    }
    if (fcb.file == nullptr) return CloseTable(fcb, false);
    if (!AnyTableLeft(*fcb.file)) {
        // The file goes with its last table: nothing more is written to it.
        AbandonFile(*fcb.file);
        const int32_t e = DeletePhysicalFile(*fcb.file);
        fcb.pendingCorruption = 0;
        CloseTable(fcb, false);
        return e;
    }
    EnterWriterMode(*fcb.file);
    DeleteTableRecords(*fcb.file, fcb.tableNumber);
    AbandonDynamicIndexes(fcb);
    return CloseTable(fcb, true);
}

namespace {

// Copies the source table's records into the target file under table number T, offsetting
// record numbers by B. Returns the largest new record number (native), or B when none.
uint32_t CopyTableRecords(StoreFile& source, uint32_t sourceStored, StoreFile& target,
                          uint32_t targetStored, uint32_t offset, bool move) {
    uint32_t largest = offset;
    uint8_t prefix[4];
    std::memcpy(prefix, &sourceStored, 4);
    Record* r = FindNext(source, prefix, 4);
    while (r != nullptr && r->keyLength >= 5 && std::memcmp(r->Bytes(), prefix, 4) == 0) {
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
        // Step on from a key copy: the source may have been changed meanwhile.
        const OwnedRecord keyCopy(CopyKey(*r));
        if (move) DeleteRecord(source, r);
        r = NextRecord(source, keyCopy.get());
    }
    return largest;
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

    // Table path.
    ParsedName to;
    if (const int32_t e = ParseTableName(target.c_str(), to)) return e;
    const bool perThread = PerThread(fcb);
    int32_t error = 0;
    StoreFile* tf = RegistryAcquire(to.file, fcb.owner, kModeDriverCreate, perThread, &error);
    if (error != 0 || tf == nullptr) {
        if (tf != nullptr) RegistryRelease(tf, perThread);
        return error != 0 ? error : err::kNoMemory;
    }
    StoreFile& targetFile = *tf;
    EnterWriterMode(targetFile);

    uint32_t existing = 0;
    if (Record* nameRecord = FindTable(targetFile, to.table, &existing)) {
        if (move) {
            RegistryRelease(tf, perThread);
            return err::kAccessDenied;
        }
        DeleteRecord(targetFile, nameRecord);
        DeleteTableRecords(targetFile, existing);
    }

    int32_t result = 0;
    try {
        result = OpenTable(fcb, kModeDriver, move);
    } catch (const CorruptionError&) {
        // The target's uncommitted changes (a replaced table's deletion) must not outlive a
        // failed copy.
        AbandonFile(targetFile);
        RegistryRelease(tf, perThread);
        throw;
    }
    if (result != 0) {
        AbandonFile(targetFile);  // before the source's close, which may commit the same file
        CloseTable(fcb, true);
        RegistryRelease(tf, perThread);
        return result;
    }

    if (move && fcb.file == tf) {
        // Within one file a rename only names the same table number anew.
        InsertTableName(targetFile, to.table, fcb.tableNumber);
    } else {
        const uint32_t t = TakeNumber(targetFile);
        const uint32_t b = StoredToNative(TakeNumber(targetFile));
        if (move) EnterWriterMode(*fcb.file);
        const uint32_t largest =
            CopyTableRecords(*fcb.file, fcb.tableNumber, targetFile, t, b, move);
        SetNumberCounter(targetFile, NativeToStored(largest));
        InsertTableName(targetFile, to.table, t);
    }

    result = CommitFile(targetFile);
    if (result != 0) AbandonFile(targetFile);
    CloseTable(fcb, true);
    RegistryRelease(tf, perThread);
    return result;
}

}  // namespace qvl::tables
