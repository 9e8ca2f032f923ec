// File statements: the runtime's way into the driver. Each statement clears the error state,
// builds the operation's argument slots and calls the installed driver entry on the calling
// thread, so a statement issued from inside a driver call re-enters the driver.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "host/runtime.h"

namespace qvl {
namespace {

std::atomic<DriverEntry> gEntry{nullptr};

struct KeyOwners {
    std::mutex lock;
    std::map<const KeyDecl*, FileDecl*> owners;
};

KeyOwners& Owners() {
    static KeyOwners k;
    return k;
}

std::int32_t Ptr(const void* p) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p));
}

std::int32_t Statement(std::int32_t op, FileDecl* decl, std::initializer_list<std::int32_t> slots) {
    Orv_clearerror();
    return Orv_CallDriver(op, decl, slots.begin(), static_cast<std::uint32_t>(slots.size()));
}

std::int32_t KeyStatement(std::int32_t op, KeyDecl* key, std::initializer_list<std::int32_t> rest) {
    std::vector<std::int32_t> slots{Ptr(key)};
    slots.insert(slots.end(), rest.begin(), rest.end());
    Orv_clearerror();
    return Orv_CallDriver(op, Orv_KeyOwner(key), slots.data(),
                          static_cast<std::uint32_t>(slots.size()));
}

}  // namespace

extern "C" {

void Orv_InstallDriverEntry(DriverEntry entry) {
    gEntry.store(entry);
}

DriverEntry Orv_DriverEntry() {
    return gEntry.load();
}

std::int32_t Orv_CallDriver(std::int32_t op, FileDecl* decl, const std::int32_t* slots,
                            std::uint32_t nSlots) {
    DriverEntry entry = gEntry.load();
    if (!entry) {
        Orv_rterr(err::kUnsupported, "no file driver is installed");
        Orv_seterror(err::kUnsupported);
        return 0;
    }
    // A few zero slots beyond the given ones, so that an operation reading more arguments than
    // the program passed reads zeros. A statement passes a handful of slots: they live on the
    // stack, and only a longer list takes a heap block.
    constexpr std::uint32_t kExtra = 8;
    std::int32_t local[16 + kExtra];
    std::vector<std::int32_t> longList;
    std::int32_t* list = local;
    if (nSlots + kExtra > sizeof local / sizeof local[0]) {
        longList.resize(nSlots + kExtra);
        list = longList.data();
    }
    if (nSlots) std::memcpy(list, slots, nSlots * sizeof(std::int32_t));
    std::memset(list + nSlots, 0, kExtra * sizeof(std::int32_t));
    return entry(op, decl, list);
}

FileDecl* Orv_KeyOwner(const KeyDecl* key) {
    if (!key) return nullptr;
    {
        KeyOwners& k = Owners();
        std::lock_guard<std::mutex> g(k.lock);
        auto it = k.owners.find(key);
        if (it != k.owners.end()) return it->second;
    }
    // Through the driver's control blocks: key control block +0x00 the owning control block,
    // control block +0x72 the declaration.
    if (!key->kcb) return nullptr;
    const char* fcb;
    std::memcpy(&fcb, reinterpret_cast<const char*>(key->kcb) + 0x00, sizeof fcb);
    if (!fcb) return nullptr;
    FileDecl* decl;
    std::memcpy(&decl, fcb + 0x72, sizeof decl);
    return decl;
}

void Orv_RegisterKeyOwner(const KeyDecl* key, FileDecl* decl) {
    KeyOwners& k = Owners();
    std::lock_guard<std::mutex> g(k.lock);
    if (decl)
        k.owners[key] = decl;
    else
        k.owners.erase(key);
}

void Orv_FILE_OPEN(FileDecl* decl, std::uint32_t mode) {
    Statement(OP_OPEN, decl, {static_cast<std::int32_t>(mode)});
}
void Orv_FILE_CLOSE(FileDecl* decl) {
    Statement(OP_CLOSE, decl, {});
}
// Streaming a file is the driver's batching.
void Orv_FILE_STREAM(FileDecl* decl) {
    Statement(OP_BATCH_BEGIN, decl, {});
}
void Orv_FILE_LOCKf(FileDecl* decl) {
    Statement(OP_LOCK, decl, {});
}
void Orv_FILE_WATCH(FileDecl* decl) {
    Statement(OP_WATCH, decl, {});
}
void Orv_FILE_HOLDf(FileDecl* decl) {
    Statement(OP_HOLD, decl, {});
}
void Orv_FILE_HOLDfi(FileDecl* decl, std::int32_t seconds) {
    Statement(OP_HOLD_TIMED, decl, {seconds});
}
void Orv_FILE_GETfl(FileDecl* decl, std::uint32_t pointer) {
    Statement(OP_GET_POINTER, decl, {static_cast<std::int32_t>(pointer)});
}
void Orv_FILE_REGETf(FileDecl* decl) {
    Statement(OP_REGET_FILE, decl, {});
}
void Orv_FILE_SETf(FileDecl* decl) {
    Statement(OP_SET_FILE, decl, {});
}
void Orv_FILE_SETk(KeyDecl* key) {
    KeyStatement(OP_SET_KEY, key, {});
}
void Orv_FILE_SETkk(KeyDecl* key, KeyDecl*) {
    KeyStatement(OP_SET_KEY_KEY, key, {});
}
void Orv_FILE_SETfk(FileDecl* decl, KeyDecl* key) {
    Statement(OP_SET_FILE_KEY, decl, {Ptr(key)});
}
void Orv_FILE_SETfl(FileDecl* decl, std::int32_t pointer) {
    Statement(OP_SET_FILE_POINTER, decl, {pointer});
}
void Orv_FILE_SETkl(KeyDecl* key, std::int32_t pointer) {
    KeyStatement(OP_SET_KEY_POINTER, key, {pointer});
}
void Orv_FILE_SETkkl(KeyDecl* key, KeyDecl*, std::int32_t pointer) {
    KeyStatement(OP_SET_KEY_KEY_POINTER, key, {pointer});
}
void Orv_FILE_RESETf(FileDecl* decl) {
    Statement(OP_RESET_FILE, decl, {});
}
void Orv_FILE_RESETk(KeyDecl* key) {
    KeyStatement(OP_RESET_KEY, key, {});
}
void Orv_FILE_NEXT(FileDecl* decl) {
    Statement(OP_NEXT, decl, {});
}
void Orv_FILE_PREV(FileDecl* decl) {
    Statement(OP_PREV, decl, {});
}
void Orv_FILE_POSITIONf(FileDecl* decl) {
    Statement(OP_POSITION_FILE, decl, {});
}
void Orv_FILE_POSITIONk(KeyDecl* key) {
    KeyStatement(OP_POSITION_KEY, key, {});
}
void Orv_FILE_DESTROY(FileDecl* decl) {
    Statement(OP_UNBIND, decl, {0});
}

std::int32_t Orv_RunPostedMessages() {
    std::int32_t ran = 0;
    PostedMessage m;
    while (Orv_TakePostedMessage(&m)) {
        if (m.message != kMsgRunDeferred || m.lParam == 0) continue;
        Statement(OP_RUN_DEFERRED, reinterpret_cast<FileDecl*>(m.lParam), {});
        ++ran;
    }
    return ran;
}

}  // extern "C"

}  // namespace qvl
