// Record clearing, logout membership and driver change of the runtime.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl {
namespace {

// Fills a record with initial bytes, keeps a process-wide set of file declarations, checks a
// driver name and numbers threads. Orv_CLEAR lays one byte over the whole record, then ClearLevel
// walks the layout and sets each field with the byte FillByte picks. Only mode 0 depends on the
// type: spaces for TYPE_TEXT, zeros for the rest. The three logout functions share one set and
// hold its mutex for each access.
std::uint8_t FillByte(std::uint8_t type, std::int32_t mode) {
    if (mode < 0) return 0x00;
    if (mode > 0) return 0xFF;
    return type == TYPE_TEXT ? ' ' : 0x00;
}

// Clears the fields of one level starting at item `first`; returns the item after the level.
// A field that starts before the level's running offset overlays an earlier one and is left
// alone with everything inside it.
std::uint32_t ClearLevel(const ClassDesc& cd, std::uint32_t first, std::uint32_t count,
                         std::uint32_t base, std::uint8_t* record, std::uint32_t recordLen,
                         std::int32_t mode) {
    std::uint32_t item = first;
    std::uint32_t expected = base;
    for (std::uint32_t i = 0; i < count; ++i) {
        const FieldInfo* f = cd.Item(item);
        if (!f) return item;
        std::uint64_t elements = 1;
        for (std::uint8_t d = 0; d < f->nDims && d < kMaxDims; ++d) elements *= f->dims[d];
        std::uint64_t total = elements * f->elemSize;
        bool overlays = f->offset < expected;
        // With a 4-byte field at offset 0, expected becomes 4: a second field at 0 is skipped with
        // its whole span, one at 4 is cleared.
        if (overlays) {
            item += cd.ItemSpan(item);
            continue;
        }
        if (f->type == TYPE_STRUCT) {
            // The sub-fields describe the first element; further elements copy it.
            std::uint32_t next =
                ClearLevel(cd, item + 1, f->subFields, f->offset, record, recordLen, mode);
            // Offsets count from the record start, so three 10-byte elements at 20 are filled by
            // copying bytes 20-29 to 30 and 40.
            if (elements > 1 && f->offset + total <= recordLen)
                for (std::uint64_t e = 1; e < elements; ++e)
                    std::memcpy(record + f->offset + e * f->elemSize, record + f->offset,
                                f->elemSize);
            item = next;
        } else {
            if (f->offset + total <= recordLen)
                std::memset(record + f->offset, FillByte(f->type, mode),
                            static_cast<std::size_t>(total));
            ++item;
        }
        if (f->offset >= expected) expected = static_cast<std::uint32_t>(f->offset + total);
    }
    return item;
}

struct Logout {
    std::mutex lock;
    std::set<const FileDecl*> members;
};

Logout& Members() {
    static Logout l;
    return l;
}

}  // namespace

extern "C" {

void Orv_CLEAR(std::uint8_t* record, std::uint32_t recordLen, const ClassLayout* layout,
               std::int32_t mode) {
    if (!record) return;
    ClassDesc cd(layout);
    // Without a usable layout no field types are known, so mode 0 leaves zeros even where text
    // would get spaces.
    if (!cd.Valid()) {
        std::memset(record, mode > 0 ? 0xFF : 0x00, recordLen);
        return;
    }
    std::memset(record, mode > 0 ? 0xFF : 0x00, recordLen);  // gaps and bytes past the fields
    ClearLevel(cd, 1, cd.Item(0)->subFields, 0, record, recordLen, mode);
}

std::int32_t Orv_getLogoutNumber(FileDecl* decl) {
    Logout& l = Members();
    std::lock_guard<std::mutex> g(l.lock);
    return l.members.count(decl) ? 1 : 0;
}

// Adding a member twice also returns 0 and keeps one entry, so a single delete removes it.
std::int32_t Orv_addLogoutFile(FileDecl* decl) {
    if (!decl) return err::kNotAvailable;
    Logout& l = Members();
    std::lock_guard<std::mutex> g(l.lock);
    l.members.insert(decl);
    return 0;
}

std::int32_t Orv_deleteLogoutFile(FileDecl* decl) {
    Logout& l = Members();
    std::lock_guard<std::mutex> g(l.lock);
    return l.members.erase(decl) ? 0 : err::kNoRecord;
}

std::int32_t Orv_CHANGE_FILE(FileDecl* decl, const char* driverName) {
    if (!decl || !driverName) return 0;
    const char* own = "QUORVEL";
    std::size_t n = std::strlen(own);
    // Equal lengths are required first, so the loop stays inside driverName and a longer name with
    // the same start gives 0.
    if (std::strlen(driverName) != n) return 0;
    for (std::size_t i = 0; i < n; ++i)
        if (Orv_isftoupper(static_cast<unsigned char>(driverName[i])) != own[i]) return 0;
    return 1;
}

std::int32_t Orv_CHANGE_DRIVER(FileDecl*, std::int32_t) {
    return 0;
}

std::int32_t Orv_THREAD() {
    static std::atomic<std::int32_t> next{1};
    // Runs once per thread, on its first call: fetch_add returns the old value, so the first
    // caller gets 1, the next thread 2.
    thread_local std::int32_t mine = next.fetch_add(1);
    return mine;
}

}  // extern "C"

}  // namespace qvl
