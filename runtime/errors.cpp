// Error state of the runtime: the host error number, the file it concerns and the file error
// text, all per thread; runtime errors; the message table; the declaration-error services.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/runtime.h"

namespace qvl {
namespace {

// Everything ErrorBlock saves; plain bytes so that save and restore are copies.
struct ErrorState {
    std::int32_t code;
    char file[kMaxPath];
    char fileError[256];
    char fileErrorCode[64];
};
// ErrorBlock::save and restore copy the whole struct, so enlarging a text here may require a
// larger ErrorBlock::data.
static_assert(sizeof(ErrorState) <= sizeof(ErrorBlock::data));

// Kept apart from ErrorState, so neither Orv_clearerror nor ErrorBlock::restore changes the count
// or the last text.
struct RuntimeErrors {
    std::int32_t count;
    char last[512];
};

struct DeclErrors {
    std::int32_t count;
    DeclErrorRecord last;
};

// Zero initialization makes every text an empty string before a thread records its first error.
thread_local ErrorState tError{};
thread_local RuntimeErrors tRuntime{};
thread_local DeclErrors tDecl{};

// Cuts the text to fit and always terminates it: a 70-character text in a 64-byte field keeps 63
// characters and the NUL. Null counts as empty. The size must be at least 1, and src must not
// overlap dest.
void CopyText(char* dest, std::size_t size, const char* src) {
    if (!src) src = "";
    std::size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

std::mutex& MsgLock() {
    static std::mutex m;
    return m;
}
// Shared by all threads, unlike the error state; callers hold MsgLock while they use the map.
std::map<std::int32_t, std::string>& Msgs() {
    static std::map<std::int32_t, std::string> m;
    return m;
}

// Keeps only the latest record of the thread but counts each one. The item is stored as a pointer,
// so it can be followed only while the declaration exists. The result is kDeclErrorNumber whatever
// number was passed; the specific number is found in the record.
std::int32_t RecordDecl(std::int32_t kind, const void* item, std::int32_t number,
                        std::int32_t component, const char* keyword, const char* text) {
    DeclErrorRecord& r = tDecl.last;
    r.kind = kind;
    r.item = item;
    r.number = number;
    r.component = component;
    CopyText(r.keyword, sizeof r.keyword, keyword);
    CopyText(r.text, sizeof r.text, text);
    ++tDecl.count;
    return kDeclErrorNumber;
}

}  // namespace

extern "C" {

// Sets the number only; the file and the file error texts keep their values until they are set or
// cleared themselves.
void Orv_seterror(std::int32_t code) {
    tError.code = code;
}

// The converted name is temporary and is freed once copied into the thread's state. A null
// declaration empties the file text.
void Orv_SetErrorFile(FileDecl* decl) {
    char* name = decl ? drv_MakeCSTRING(decl->name, decl->nameLen) : nullptr;
    CopyText(tError.file, sizeof tError.file, name);
    Orv_Free(name);
}

void Orv_setfileerror(const char* text, const char* codeText) {
    CopyText(tError.fileError, sizeof tError.fileError, text);
    CopyText(tError.fileErrorCode, sizeof tError.fileErrorCode, codeText);
}

// Every statement clears the state first, so only what a reader can see is reset: the number
// and the three texts, which are read up to their terminating NUL.
void Orv_clearerror() {
    ErrorState& e = tError;
    e.code = 0;
    e.file[0] = '\0';
    e.fileError[0] = '\0';
    e.fileErrorCode[0] = '\0';
}

std::int32_t Orv_ERRORCODE() {
    return tError.code;
}
// Points into the calling thread's own state, so the next Orv_SetErrorFile, Orv_clearerror or
// restore on that thread changes the text under the caller.
const char* Orv_ERRORFILE() {
    return tError.file;
}
const char* Orv_FILEERROR() {
    return tError.fileError;
}
const char* Orv_FILEERRORCODE() {
    return tError.fileErrorCode;
}

// Reports and returns, so the caller goes on running and must leave its own state consistent. The
// number read by Orv_ERRORCODE is not touched.
void Orv_rterr(std::int32_t code, const char* text) {
    ++tRuntime.count;
    CopyText(tRuntime.last, sizeof tRuntime.last, text);
    std::fprintf(stderr, "runtime error %d: %s\n", static_cast<int>(code), text ? text : "");
    std::fflush(stderr);
}

std::int32_t Orv_RTERRORCOUNT() {
    return tRuntime.count;
}
const char* Orv_RTERRORTEXT() {
    return tRuntime.last;
}

// The lock ends with the call, but the pointer leads into the table: it holds only until that
// number is set again or removed, or the table is cleared. Changes to other numbers do not move
// it.
const char* Orv_IsfGetMsg(std::int32_t number) {
    std::lock_guard<std::mutex> g(MsgLock());
    auto it = Msgs().find(number);
    return it == Msgs().end() ? nullptr : it->second.c_str();
}

// A null text removes the message, after which Orv_IsfGetMsg returns null for the number; an empty
// text stays a message.
void Orv_SetMsg(std::int32_t number, const char* text) {
    std::lock_guard<std::mutex> g(MsgLock());
    if (text)
        Msgs()[number] = text;
    else
        Msgs().erase(number);
}

void Orv_ClearMsgs() {
    std::lock_guard<std::mutex> g(MsgLock());
    Msgs().clear();
}

std::int32_t DFSetFielderror(const Drv_FLD* fld, std::int32_t number, const char* keyword,
                             const char* text) {
    // Component -1 marks an error that concerns no single key component.
    return RecordDecl(DECL_ERR_FIELD, fld, number, -1, keyword, text);
}

std::int32_t DFSetKeyerror(const Drv_KCB* kcb, std::int32_t number, const char* keyword,
                           const char* text) {
    return RecordDecl(DECL_ERR_KEY, kcb, number, -1, keyword, text);
}

std::int32_t DFSetMemoerror(const Drv_MCB* mcb, std::int32_t number, const char* keyword,
                            const char* text) {
    return RecordDecl(DECL_ERR_MEMO, mcb, number, -1, keyword, text);
}

std::int32_t DFSetComponentError(const Drv_KCB* kcb, std::int32_t component, std::int32_t number,
                                 const char* keyword, const char* text) {
    return RecordDecl(DECL_ERR_COMPONENT, kcb, number, component, keyword, text);
}

std::int32_t DFSetFileerror(std::int32_t number, const char* keyword, const char* text) {
    return RecordDecl(DECL_ERR_FILE, nullptr, number, -1, keyword, text);
}

std::int32_t Orv_DeclErrorCount() {
    return tDecl.count;
}
// Null until this thread has recorded an error. The record is reused, so a caller that needs it
// past the next error must copy it.
const DeclErrorRecord* Orv_LastDeclError() {
    return tDecl.count ? &tDecl.last : nullptr;
}
void Orv_ClearDeclErrors() {
    tDecl = DeclErrors{};
}

}  // extern "C"

void ErrorBlock::save() {
    // Clears the bytes beyond the state as well, so the whole block has defined contents.
    std::memset(data, 0, sizeof data);
    std::memcpy(data, &tError, sizeof tError);
}

// The block must have been filled by save. The state goes to the calling thread, even if another
// thread saved it.
void ErrorBlock::restore() const {
    std::memcpy(&tError, data, sizeof tError);
}

}  // namespace qvl
