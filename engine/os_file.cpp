/*
 * Reads and writes one file in whole cipher units, turning OS results into host errors, and works
 * out the open modes for data files. Reads raise a corruption error on failure, while writes keep
 * the first error in writeError_ and skip every later write until it is cleared. A failed Reopen
 * leaves its error in lost_, which Read raises on and Write adopts as its sticky error.
 * MergeAndReopen ties the parts together: it combines two modes, reopens the file and goes back to
 * the old mode on failure.
 */
#include "engine/os_file.h"

#include <vector>

#include "engine/corruption.h"

namespace qvl {

namespace {

// A short write is reported as access denied.
constexpr int kAccessDenied = err::kAccessDenied;

}  // namespace

OsFile::OsFile() : lockSlot_(platform::Current().Clock100() % kReaderSlotCount) {}

int OsFile::Open(const char* name, uint32_t mode, const char* owner) {
    handle_.reset();
    lost_ = 0;
    key_.reset();
    name_ = name;
    std::unique_ptr<platform::File> handle;
    // The new handle lands in a local, so a failed open leaves handle_ null and no key built,
    // though name_ already holds the new name.
    const platform::OsError error =
        platform::Current().Open(name, mode, platform::DispositionFromMode(mode), &handle);
    if (error != platform::kOk) return HostErrorOf(error);
    handle_ = std::move(handle);
    if (owner != nullptr && owner[0] != '\0') {
        key_ = std::make_unique<OwnerKey>();
        BuildOwnerKey(owner, *key_);
    }
    return 0;
}

int OsFile::Reopen(uint32_t mode) {
    // The old handle is closed before the new open, so its own sharing mode cannot refuse that
    // open.
    handle_.reset();
    std::unique_ptr<platform::File> handle;
    // Without this mask, a file first opened with the truncate bit would carry that bit into every
    // reopen.
    const uint32_t plain = mode & ~(platform::kModeCreate | platform::kModeTruncate);
    const platform::OsError error = platform::Current().Open(
        name_.c_str(), plain, platform::OpenDisposition::kOpenExisting, &handle);
    lost_ = HostErrorOf(error);
    if (error != platform::kOk) return lost_;
    handle_ = std::move(handle);
    return 0;
}

uint32_t OsFile::Read(uint32_t offset, void* buf, uint32_t len) {
    if (len % kCipherUnit != 0) RaiseCorruption(Site::kReadLength);
    if (!handle_) {
        // A file that lost its handle must not read as an empty one.
        if (lost_ != 0) RaiseCorruption(Site::kReadFailed);
        return 0;
    }
    uint32_t got = 0;
    const platform::OsError error = handle_->Read(offset, buf, len, &got);
    // A range the OS cannot address is the positioning failure; anything
    // else is the read itself failing.
    if (error == platform::kErrInvalidParameter) RaiseCorruption(Site::kReadSeek);
    if (error != platform::kOk) RaiseCorruption(Site::kReadFailed);
    // Only a whole read is deciphered: a short one shows the layer above the
    // enciphered bytes, which its checks reject.
    if (got == len && key_) DecipherUnits(*key_, static_cast<uint8_t*>(buf), len);
    return got;
}

void OsFile::ReadExactly(uint32_t offset, void* buf, uint32_t len) {
    // With no handle and no lost error Read returns 0, so any nonzero len raises here too.
    if (Read(offset, buf, len) < len) RaiseCorruption(Site::kShortRead);
}

void OsFile::Write(uint32_t offset, void* buf, uint32_t len) {
    if (len % kCipherUnit != 0) RaiseCorruption(Site::kWriteLength);
    // A failed Reopen surfaces as a write error here; a file that was never opened has lost_ 0, so
    // its writes are dropped without an error.
    if (!handle_ && writeError_ == 0) writeError_ = static_cast<uint32_t>(lost_);
    if (!handle_ || writeError_ != 0) return;
    auto* bytes = static_cast<uint8_t*>(buf);
    if (key_) EncipherUnits(*key_, bytes, len);
    uint32_t written = 0;
    const platform::OsError error = handle_->Write(offset, bytes, len, &written);
    if (error != platform::kOk)
        writeError_ = static_cast<uint32_t>(HostErrorOf(error));
    else if (written < len)
        writeError_ = kAccessDenied;
    // Runs after a failed or short write as well, since the caller goes on using the buffer as
    // plain bytes.
    if (key_) DecipherUnits(*key_, bytes, len);
}

int OsFile::Flush() {
    return handle_ ? HostErrorOf(handle_->Flush()) : 0;
}

uint32_t OsFile::Length() {
    uint32_t length = 0;
    // A failed length query also gives 0, so 0 alone does not prove an empty file.
    if (!handle_ || handle_->Length(&length) != platform::kOk) return 0;
    return length;
}

int OsFile::Truncate(uint32_t length) {
    return handle_ ? HostErrorOf(handle_->Truncate(length)) : 0;
}

int OsFile::WriteZeros(uint32_t from, uint32_t to) {
    if (from % kCipherUnit != 0 || to % kCipherUnit != 0) RaiseCorruption(Site::kWriteLength);
    if (!handle_) return 0;
    constexpr uint32_t kPiece = 64u << 10;
    // One zero buffer of at most 64 KiB serves every piece: a range of 163840 bytes goes out as
    // 65536, 65536 and 32768.
    const std::vector<uint8_t> zeros(to - from < kPiece ? to - from : kPiece, 0);
    for (uint32_t at = from; at < to;) {
        const uint32_t n = to - at < kPiece ? to - at : kPiece;
        uint32_t written = 0;
        const platform::OsError error = handle_->Write(at, zeros.data(), n, &written);
        if (error != platform::kOk) return HostErrorOf(error);
        if (written < n) return kAccessDenied;
        at += n;
    }
    return 0;
}

int OsFile::CloseAndDelete() {
    // The handle goes first because some systems refuse to delete a file that is still open.
    handle_.reset();
    return HostErrorOf(platform::Current().Delete(name_.c_str()));
}

void OsFile::Reset() {
    handle_.reset();
    key_.reset();
    name_.clear();
    writeError_ = 0;
    lost_ = 0;
    lockSlot_ = platform::Current().Clock100() % kReaderSlotCount;
}

DataFileMode DataFileModeOf(uint32_t requested) {
    DataFileMode m;
    m.mode = platform::NormalizeMode(requested);
    // The mask covers bits 0x10 and 0x20 only, so a mode whose sole sharing bit is 0x40 counts as
    // shared, just like one with none.
    const uint32_t sharing = m.mode & 0x30;
    m.shared = sharing == 0;
    m.denyWrite = sharing == platform::kModeDenyWrite;
    return m;
}

uint32_t MergeOpenModes(uint32_t current, uint32_t requested) {
    using namespace platform;
    current = NormalizeMode(current);
    requested = NormalizeMode(requested);
    const uint32_t curAccess = current & kModeAccessMask;
    const uint32_t reqAccess = requested & kModeAccessMask;
    // Two different access modes widen to read and write, so the single handle serves both opens.
    const uint32_t access = reqAccess == curAccess ? reqAccess : kModeReadWrite;

    const uint32_t curShare = current & kModeShareMask;
    const uint32_t reqShare = requested & kModeShareMask;
    // For example, deny write joined with deny none stays deny write, whichever side asks for it,
    // while two different denials become deny all.
    uint32_t share;
    if (reqShare == curShare)
        share = reqShare;
    else if (reqShare == kModeDenyNone)
        share = curShare;
    else if (curShare == kModeDenyNone)
        share = reqShare;
    else
        share = kModeDenyAll;
    return access | share;
}

int MergeAndReopen(OsFile& file, DataFileMode& mode, uint32_t requested) {
    const uint32_t merged = MergeOpenModes(mode.mode, requested);
    const int error = file.Reopen(merged);
    if (error != 0) {
        // The first open must not lose its handle because a second one asked
        // for more than the file allows now: take it back with the old mode.
        // Should that fail too, the file has lost its handle (see Reopen).
        file.Reopen(mode.mode);
        // The caller gets the error of the merged open, even when taking the old mode back
        // succeeded.
        return error;
    }
    mode.mode = merged;
    return 0;
}

}  // namespace qvl
