// The string stack (a per-thread LIFO shared by the program and the driver), fixed-string
// assignment, NUL-terminated copies of (text, length) pairs, and DynStr.
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/runtime.h"

namespace qvl {
namespace {

// One stacked string: an own copy, or a null string (text null).
struct Entry {
    char* text;
    std::uint32_t length;
};

// A large string given back is kept, one per thread, for the next push of about its size: a
// program that reads large BLOBs one after another would otherwise have every read take fresh
// memory from the system (map it, fault it in page by page, unmap it on free).
constexpr std::uint32_t kSpareMin = 64 * 1024;
constexpr std::uint32_t kSpareMax = 16 * 1024 * 1024;

struct Stack {
    std::vector<Entry> entries;
    char* spare = nullptr;
    std::uint32_t spareCapacity = 0;
    ~Stack();
};

thread_local Stack tStack;
// Set once the thread's stack is destroyed: a string freed after that (by a destructor that
// runs later at the thread's end) is freed, not kept.
thread_local bool tStackGone = false;

Stack::~Stack() {
    for (Entry& e : entries) Orv_Free(e.text);
    Orv_Free(spare);
    tStackGone = true;
}

// A copy of text as a stacked string owns it: the spare when it fits and is not more than
// twice the size needed, else a new block.
char* Copy(const char* text, std::uint32_t length) {
    Stack& s = tStack;
    const std::uint32_t need = length + 1;
    if (s.spare != nullptr && need <= s.spareCapacity && s.spareCapacity / 2 <= need) {
        char* copy = s.spare;
        s.spare = nullptr;
        s.spareCapacity = 0;
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        return copy;
    }
    return Orv_StrNDup(text, length);
}

// Frees a string the stack handed out (NUL-terminated, so its block holds length + 1 bytes), or
// keeps it as the spare.
void Release(char* text, std::uint32_t length) {
    if (text == nullptr) return;
    if (length < kSpareMin || length >= kSpareMax || tStackGone) {
        Orv_Free(text);
        return;
    }
    Stack& s = tStack;
    Orv_Free(s.spare);
    s.spare = text;
    s.spareCapacity = length + 1;
}

void Push(const char* text, std::uint32_t length, bool isNull) {
    Entry e{nullptr, 0};
    if (!isNull) {
        e.text = Copy(text ? text : "", text ? length : 0);
        e.length = text ? length : 0;
        if (!e.text) {  // out of memory: keep the stack balanced with an empty entry
            Orv_rterr(8, "string stack: out of memory");
            e.length = 0;
        }
    }
    tStack.entries.push_back(e);
}

// Takes the top entry; an empty stack is a runtime error and gives an empty string.
Entry Pop(const char* who) {
    if (tStack.entries.empty()) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "%s: the string stack is empty", who);
        Orv_rterr(1, msg);
        return Entry{Orv_StrDup(""), 0};
    }
    Entry e = tStack.entries.back();
    tStack.entries.pop_back();
    return e;
}

void Fill(char* dest, std::uint32_t n, std::int32_t fill) {
    std::memset(dest, fill == 0 ? ' ' : (fill < 0 ? 0x00 : 0xFF), n);
}

}  // namespace

extern "C" {

void Orv_PushString(const char* text, std::uint32_t length) {
    Push(text, length, false);
}

void Orv_PushCString(const char* text) {
    if (text)
        Push(text, static_cast<std::uint32_t>(std::strlen(text)), false);
    else
        Push(nullptr, 0, true);
}

void Orv_PushNull() {
    Push(nullptr, 0, true);
}

void Orv_StackHeap() {
    // Entries are always own copies, so the pushed buffer may already be reused.
}

std::uint32_t Orv_PopString(char* dest, std::uint32_t size) {
    Entry e = Pop("Orv_PopString");
    std::uint32_t n = e.length < size ? e.length : size;
    if (dest) {
        if (n) std::memcpy(dest, e.text, n);
        if (size > n) std::memset(dest + n, ' ', size - n);
    }
    Release(e.text, e.length);
    return e.length;
}

TempStr Orv_PopTemp() {
    Entry e = Pop("Orv_PopTemp");
    return TempStr{e.text, e.length};
}

void Orv_freestr(TempStr* s) {
    if (!s) return;
    Release(s->text, s->length);
    s->text = nullptr;
    s->length = 0;
}

std::uint32_t Orv_StackDepth() {
    return static_cast<std::uint32_t>(tStack.entries.size());
}

void Orv_ClearStack() {
    for (Entry& e : tStack.entries) Orv_Free(e.text);
    tStack.entries.clear();
}

void Orv_storestr(char* dest, std::uint32_t size, const char* src, std::uint32_t len,
                  std::int32_t fill) {
    if (!dest) return;
    std::uint32_t n = src ? (len < size ? len : size) : 0;
    if (n) std::memmove(dest, src, n);
    if (size > n) Fill(dest + n, size - n, fill);
}

char* drv_MakeCSTRING(const char* text, std::int32_t length) {
    if (!text) return nullptr;
    if (length == -1) return Orv_StrDup(text);
    if (length == -2) return Orv_StrNDup(text + 1, static_cast<std::uint8_t>(text[0]));
    if (length < 0) return nullptr;
    return Orv_StrNDup(text, static_cast<std::uint32_t>(length));
}

std::int32_t drv_hasEqualSign(const char** cursor) {
    if (!cursor || !*cursor) return 0;
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '=') return 0;
    *cursor = p + 1;
    return 1;
}

}  // extern "C"

// ---- DynStr ----

DynStr::DynStr() : buf_(nullptr), len_(0), cap_(0) {}

DynStr::DynStr(const char* s) : DynStr() {
    cat(s);
}

DynStr::~DynStr() {
    Orv_Free(buf_);
}

DynStr::DynStr(const DynStr& other) : DynStr() {
    set(other.buf_, other.len_);
}

DynStr& DynStr::operator=(const DynStr& other) {
    if (this != &other) set(other.buf_, other.len_);
    return *this;
}

void DynStr::clear() {
    len_ = 0;
    if (buf_) buf_[0] = '\0';
}

void DynStr::set(const char* s, std::uint32_t n) {
    if (s == buf_ && s) {  // self-assignment of the own contents
        len_ = n < len_ ? n : len_;
        buf_[len_] = '\0';
        return;
    }
    clear();
    cat(s, n);
}

void DynStr::cat(const char* s) {
    if (s) cat(s, static_cast<std::uint32_t>(std::strlen(s)));
}

void DynStr::cat(const char* s, std::uint32_t n) {
    if (!s && n) return;
    if (len_ + n + 1 > cap_) {
        std::uint32_t cap = cap_ ? cap_ : 32;
        while (cap < len_ + n + 1) cap *= 2;
        char* p = static_cast<char*>(Orv_Realloc(buf_, cap));
        if (!p) {
            Orv_rterr(8, "DynStr: out of memory");
            return;
        }
        buf_ = p;
        cap_ = cap;
    }
    if (n) std::memmove(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
}

void DynStr::cat(std::int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(number));
    cat(text);
}

void DynStr::catChar(char c) {
    cat(&c, 1);
}

bool DynStr::equals(const char* s, std::uint32_t n) const {
    return n == len_ && (n == 0 || std::memcmp(buf_, s, n) == 0);
}

void DynStr::push() const {
    Orv_PushString(str(), len_);
}

void DynStr::pop() {
    TempStr t = Orv_PopTemp();
    set(t.text ? t.text : "", t.length);
    Orv_freestr(&t);
}

}  // namespace qvl
