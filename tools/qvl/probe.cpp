#include "tools/qvl/probe.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/corruption.h"
#include "engine/os_file.h"
#include "engine/page_block.h"

namespace qvl::tool {

namespace {

namespace fs = std::filesystem;

// Read access, deny none: never in the way of the programs using the file.
constexpr uint32_t kReadDenyNone = 0x40;
// Page starts looked at for a home offset: more than one page of the largest size class, so
// that at least one page start is among them whatever the regions.
constexpr uint32_t kPageStartsLooked = 2 * kMaxPageUnits + 2;

uint32_t LE32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The file opened for reading through the engine's file, which deciphers under the owner.
struct RawFile {
    OsFile os;
    bool open = false;
    RawFile(const std::string& path, const std::string& owner) {
        open = os.Open(path.c_str(), kReadDenyNone, owner.empty() ? nullptr : owner.c_str()) == 0;
    }
    // Reads whole 64-byte units; false when they are not all there or the read fails.
    bool Read(uint32_t offset, void* buf, uint32_t len) {
        if (!open) return false;
        try {
            return os.Read(offset, buf, len) == len;
        } catch (const CorruptionError&) {
            return false;
        }
    }
};

bool SignatureAt(RawFile& f) {
    FileHeader h;
    return f.Read(0, &h, kCipherUnit) && HasSignature(h);
}

// Some page start near the beginning of the page area names its own home offset, with a
// stored size a page can have.
bool PagesAt(RawFile& f, uint64_t length) {
    uint8_t unit[kCipherUnit];
    for (uint32_t i = 0; i < kPageStartsLooked; ++i) {
        const uint32_t at = PageOffset(static_cast<int32_t>(i));
        if (at + kUnitSize > length) break;
        if (!f.Read(at, unit, sizeof unit)) break;
        const uint32_t stored = unit[4] | uint32_t{unit[5]} << 8;
        if (LE32(unit) == at && stored >= kBlockHeaderSize && stored <= kMaxBlockSize) return true;
    }
    return false;
}

}  // namespace

PathProbe ProbePath(const std::string& path) {
    PathProbe p;
    std::error_code ec;
    const fs::file_status st = fs::status(fs::path(path), ec);
    if (ec || !fs::exists(st)) {
        p.kind = ec && ec != std::errc::no_such_file_or_directory ? PathKind::kUnreadable
                                                                  : PathKind::kMissing;
        return p;
    }
    if (fs::is_directory(st)) {
        p.kind = PathKind::kDirectory;
        return p;
    }
    if (!fs::is_regular_file(st)) {
        p.kind = PathKind::kNotRegular;
        return p;
    }
    p.length = fs::file_size(fs::path(path), ec);
    RawFile f(path, "");
    if (!f.open) {
        p.kind = PathKind::kUnreadable;
        return p;
    }
    if (p.length == 0)
        p.kind = PathKind::kEmpty;
    else if (p.length < kHeaderSize)
        p.kind = PathKind::kTooShort;
    else if (SignatureAt(f))
        p.kind = PathKind::kPlain;
    else if (PagesAt(f, p.length))
        p.kind = PathKind::kPlainDamaged;
    else if ((p.length - kHeaderSize) % kUnitSize != 0)
        p.kind = PathKind::kForeign;
    else
        p.kind = PathKind::kOpaque;
    return p;
}

OwnerFit FitOwner(const std::string& path, const std::string& owner) {
    RawFile f(path, owner);
    if (SignatureAt(f)) return OwnerFit::kHeader;
    std::error_code ec;
    const uint64_t length = fs::file_size(fs::path(path), ec);
    return !ec && PagesAt(f, length) ? OwnerFit::kPagesOnly : OwnerFit::kNone;
}

bool ReadRawHeader(const std::string& path, const std::string& owner, FileHeader* out) {
    RawFile f(path, owner);
    return f.Read(0, out, kHeaderSize);
}

}  // namespace qvl::tool
