#include "engine/store_file.h"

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

void DestroyStoreFile(StoreFile* file) {
    if (file == nullptr) return;
    try {
        Release(*file);
    } catch (...) {
        delete file;
        throw;
    }
    delete file;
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
        err = kNotADataFile;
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

void TruncateToContent(StoreFile& file) {
    if (file.enlisted) return;
    if (HeaderRefresh(file, true) != 0) RaiseCorruption(Site::kTruncateRefresh);
    file.os.Truncate(EndOfPageArea(file.header));
}

}  // namespace qvl
