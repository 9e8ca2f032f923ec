#include "engine/store_file.h"

#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/lock_protocol.h"
#include "engine/record_tree.h"
#include "engine/regions.h"

namespace qvl {

StoreFile::StoreFile() : nil(NewSentinel()), header(NewFileHeader()) {}

StoreFile::~StoreFile() {
    DiscardAll(*this);
    FreeSentinel(nil);
}

std::unique_ptr<StoreFile> CreateStoreFile() {
    return std::make_unique<StoreFile>();
}

std::unique_ptr<StoreFile> CreatePrivate(const char* path, bool truncate, int* error) {
    int dummy = 0;
    int& err = error != nullptr ? *error : dummy;
    auto f = CreateStoreFile();
    f->mode = platform::kModeReadWrite | platform::kModeDenyAll | platform::kModeCreate |
              (truncate ? platform::kModeTruncate : 0);
    err = f->os.Open(path, f->mode, nullptr);
    if (err != 0) return nullptr;

    FileHeader disk;
    std::memset(&disk, 0, sizeof disk);
    const uint32_t got = f->os.Read(0, &disk, kHeaderSize);
    if (got == 0) {
        SetSignature(f->header);
    } else if (got != kHeaderSize || !HasSignature(disk)) {
        err = err::kNotDataFile;
        return nullptr;
    } else {
        if (!RegionsOrdered(disk)) RaiseCorruption(Site::kRegionsDisordered);
        f->header = disk;
    }
    f->presenceKind = kPresenceWriter;
    // No other process takes part, so the presence counts as held for good.
    f->presenceLocked = true;
    f->opened = true;
    err = 0;
    return f;
}

uint32_t StoreFileLength(StoreFile& file) {
    return file.os.Length();
}

int TruncateToContent(StoreFile& file) {
    // Truncation writes: only a file open for writing, with nothing of its
    // own pending, and never a file whose open failed.
    if (file.enlisted || file.updateInProgress || !file.opened || !platform::ModeWrites(file.mode))
        return 0;
    // It is a writer's act: a reader that rolled forward through a pending
    // log holds the logged header, whose page area ends where that log
    // starts. Another process in writer mode may be about to commit, so the
    // writer byte is asked for, not waited for; without it nothing is cut.
    const bool wasReader = file.presenceKind == kPresenceReader;
    if (wasReader) EnterWriterMode(file);
    const bool took = !file.presenceLocked;
    struct Restore {
        StoreFile& f;
        bool took, wasReader;
        ~Restore() {
            if (took && f.presenceLocked) Release(f);
            if (wasReader) f.presenceKind = kPresenceReader;
        }
    } restore{file, took, wasReader};
    const int refreshed = HeaderRefresh(file, false);
    if (refreshed == kRefreshLockRefused) return 0;
    if (refreshed != kRefreshOk) RaiseCorruption(Site::kTruncateRefresh);

    // In writer mode the refresh copied another's pending log home; this
    // process's own is dropped here. Whatever is still pending (a repair
    // that failed) keeps the whole file, and the cut never passes what
    // offset 0 or this process's header still needs.
    if (SettlePendingLog(file) != 0) return 0;
    FileHeader disk;
    if (file.os.Read(0, &disk, kHeaderSize) != kHeaderSize || !HasSignature(disk)) return 0;
    if (disk.logStart != disk.logEnd || !file.logMap.Empty()) return 0;
    uint32_t end = EndOfPageArea(disk);
    if (HasSignature(file.header) && EndOfPageArea(file.header) > end)
        end = EndOfPageArea(file.header);
    if (end >= file.os.Length()) return 0;  // never lengthens the file
    // A reader of another process may be inside an operation that reads
    // through the log about to be cut (it read the file while the log was
    // pending): the cut waits until no reader holds a slot.
    AllSlotsOn(file);
    const int error = file.os.Truncate(end);
    file.reservedTo = 0;
    AllSlotsOff(file);
    return error;
}

}  // namespace qvl
