// The few runtime services the fuzzed engine code reports through, for
// fuzz programs built without the runtime library. Reports go nowhere.
#include "host/runtime.h"

namespace qvl {

const char* Orv_IsfGetMsg(std::int32_t) {
    return nullptr;
}
void Orv_setfileerror(const char*, const char*) {}
void Orv_rterr(std::int32_t, const char*) {}

}  // namespace qvl
