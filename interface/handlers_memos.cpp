// Handlers of the memo and BLOB operations: read and write bytes at an offset, the size, and the
// driver's own BLOB properties (size, memory handle, touched flag), which the BLOB property
// operations fall back to (handlers_properties.cpp).
//
// The memo number of these operations counts from 1. A BLOB's contents are its buffer
// (tables/blob_buffer.h), which a write or a size property may grow up to the BLOB limit; a memo's
// contents are its value buffer of the declared size, which never grows. Offsets and lengths are
// checked before any byte moves: nothing is read or written outside the contents.
#include <cstdio>
#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/property_numbers.h"
#include "host/runtime.h"
#include "interface/dispatch.h"
#include "interface/handlers_tables.h"
#include "platform/host_services.h"
#include "tables/blob_buffer.h"
#include "tables/record_kinds.h"

namespace qvl {

namespace {

Drv_MCB* MemoOf(CallContext& ctx) {
    Drv_FCB* fcb = ctx.fcb;
    const uint32_t number = ctx.U16(0);
    if (fcb == nullptr || fcb->memos == nullptr || number == 0 || number > fcb->nMemos)
        return nullptr;
    return &fcb->memos[number - 1];
}

bool IsBlob(const Drv_MCB& m) {
    return (m.flags & MEMO_BLOB) != 0;
}

uint8_t* Bytes(Drv_MCB& m) {
    return IsBlob(m) ? static_cast<uint8_t*>(m.blobData) : reinterpret_cast<uint8_t*>(m.buffer);
}

uint32_t SizeOf(const Drv_MCB& m) {
    if (IsBlob(m)) return m.blobData != nullptr ? m.blobSize : 0;
    return m.buffer != nullptr ? m.size : 0;
}

// Makes the contents at least `size` bytes: a BLOB grows, a memo does not.
bool Reserve(Drv_MCB& m, uint64_t size) {
    if (size <= SizeOf(m)) return true;
    if (!IsBlob(m) || size > tables::kBlobLimit) return false;
    return tables::ResizeBlobBuffer(m, static_cast<uint32_t>(size));
}

// Bytes first..last (inclusive) of the contents, cut to the contents' end.
int32_t HandleBlobRead(CallContext& ctx) {
    Drv_MCB* m = MemoOf(ctx);
    if (m == nullptr) {
        Orv_PushString("", 0);  // the program pops a result in any case
        return err::kBadMemoArgument;
    }
    const uint64_t first = ctx.U32(1);
    const uint64_t last = ctx.U32(2);
    const uint64_t size = SizeOf(*m);
    uint64_t length = 0;
    if (last >= first && first < size) {
        length = last + 1 - first;
        if (length > size - first) length = size - first;
    }
    m->blobTouched = 1;
    Orv_PushString(length != 0 ? reinterpret_cast<const char*>(Bytes(*m)) + first : "",
                   static_cast<uint32_t>(length));
    return 0;
}

// Pops a string into bytes first..last, the rest of that range spaces; a BLOB grows to hold them.
int32_t HandleBlobWrite(CallContext& ctx) {
    Drv_MCB* m = MemoOf(ctx);
    const uint64_t first = ctx.U32(1);
    const uint64_t last = ctx.U32(2);
    const uint64_t length = last >= first ? last + 1 - first : 0;
    if (m == nullptr || !Reserve(*m, first + length)) {
        // The string is popped all the same, so that the stack stays balanced.
        Orv_PopString(nullptr, 0);
        return m == nullptr ? err::kBadMemoArgument : err::kUnsupported;
    }
    m->blobTouched = 1;
    if (length == 0) {
        Orv_PopString(nullptr, 0);
        return 0;
    }
    if (IsBlob(*m))
        tables::NoteBlobWritten(*m, static_cast<uint32_t>(first),
                                static_cast<uint32_t>(first + length));
    Orv_PopString(reinterpret_cast<char*>(Bytes(*m)) + first, static_cast<uint32_t>(length));
    return 0;
}

int32_t HandleBlobSize(CallContext& ctx) {
    Drv_MCB* m = MemoOf(ctx);
    if (m == nullptr) return err::kBadMemoArgument;
    ctx.number = static_cast<int32_t>(SizeOf(*m));
    return 0;
}

// The value of a property text: its digit characters read as one unsigned decimal number, the
// others skipped. A number beyond 32 bits comes out above the BLOB limit.
uint64_t DigitValue(const TempStr& s) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < s.length && s.text != nullptr; ++i) {
        const char c = s.text[i];
        if (c < '0' || c > '9') continue;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;
    }
    return v;
}

// The contents taken from a movable memory block the program gives by its handle.
int32_t TakeFromHandle(Drv_MCB& m, uint64_t value) {
    if (value == 0) {
        tables::FreeBlobContents(m);
        return 0;
    }
    if (value > 0xFFFFFFFFull) return err::kUnsupported;
    platform::HostServices& p = platform::Host();
    auto* handle = reinterpret_cast<platform::MemHandle>(static_cast<uintptr_t>(value));
    if (handle == m.blobHandle) return 0;
    const uint32_t size = p.MemSize(handle);
    if (size == 0) {
        tables::FreeBlobContents(m);
        return 0;
    }
    const void* data = p.MemLock(handle);
    if (data == nullptr) return err::kUnsupported;
    const bool ok = tables::SetBlobContents(m, data, size);
    p.MemUnlock(handle);
    return ok ? 0 : err::kUnsupported;
}

}  // namespace

int32_t SetDriverBlobProperty(CallContext& ctx) {
    Drv_MCB* m = MemoOf(ctx);
    if (m == nullptr) return err::kBadMemoArgument;
    const int32_t property = ParsePropertyNumber(ctx.s2.text);
    if (property != prop::kSize && property != prop::kBlobHandle) return 0;
    if (!IsBlob(*m)) return err::kUnsupported;
    const uint64_t value = DigitValue(ctx.s1);
    m->blobTouched = 1;
    if (property == prop::kBlobHandle) return TakeFromHandle(*m, value);
    if (value > tables::kBlobLimit) return err::kUnsupported;
    return tables::ResizeBlobBuffer(*m, static_cast<uint32_t>(value)) ? 0 : err::kUnsupported;
}

int32_t GetDriverBlobProperty(CallContext& ctx) {
    Drv_MCB* m = MemoOf(ctx);
    int32_t value = 0;
    if (m != nullptr) {
        switch (ParsePropertyNumber(ctx.s1.text)) {
            case prop::kBlobTouched:
                value = m->blobTouched;
                break;
            case prop::kSize:
                value = static_cast<int32_t>(SizeOf(*m));
                break;
            case prop::kBlobHandle:
                // The program may write through the handle anywhere in the block.
                tables::ForgetBlobStored(*m);
                value = static_cast<int32_t>(reinterpret_cast<uintptr_t>(m->blobHandle));
                break;
            default:
                break;
        }
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    ctx.SetText(text, static_cast<uint32_t>(n));
    return m != nullptr ? 0 : err::kBadMemoArgument;
}

void RegisterMemoHandlers() {
    RegisterHandler(OP_BLOB_READ, &HandleBlobRead);
    RegisterHandler(OP_BLOB_WRITE, &HandleBlobWrite);
    RegisterHandler(OP_BLOB_SIZE, &HandleBlobSize);
}

namespace {
const struct MemoHandlersAtLoad {
    MemoHandlersAtLoad() { RegisterMemoHandlers(); }
} kMemoHandlersAtLoad;
}  // namespace

}  // namespace qvl
