// The one allocator both sides of the interface share. Orv_Alloc hands out zero-filled
// blocks so that freshly allocated control structures start in a known state.
#include <cstdlib>
#include <cstring>

#include "host/runtime.h"

namespace qvl {

extern "C" {

void* Orv_Alloc(std::uint32_t size) {
    return std::calloc(size ? size : 1, 1);
}

void* Orv_Realloc(void* p, std::uint32_t size) {
    return std::realloc(p, size ? size : 1);
}

void Orv_Free(void* p) {
    std::free(p);
}

char* Orv_StrNDup(const char* s, std::uint32_t n) {
    if (!s) return nullptr;
    char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

char* Orv_StrDup(const char* s) {
    return s ? Orv_StrNDup(s, static_cast<std::uint32_t>(std::strlen(s))) : nullptr;
}

}  // extern "C"

}  // namespace qvl
