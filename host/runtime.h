// Services of the program runtime (liborvrunx.so / orvrunx.dll) as the driver sees them.
//
// The runtime loads the driver, calls its entry for every file statement and serves it with
// error state, driver state, a string stack, tracing, containers, locks, thread instances,
// windows and events, and one memory allocator for both sides. Names follow the runtime's
// own, with '$' spelt '_': the runtime's `Orv$seterror` is `Orv_seterror` here.
//
// Plain services have C linkage (declared inside namespace qvl, so both `qvl::Orv_seterror`
// and the unqualified name resolve). Classes live in the headers included at the end.
//
// Thread-safety: error state, the string stack, declaration-error records and thread
// instances are per thread; everything else is safe to call from any thread unless a
// declaration says otherwise.
// Memory: whatever one side allocates with Orv_Alloc the other may free with Orv_Free.
#pragma once

#include <cstdint>

#include "host/file_decl.h"

#if defined(_WIN32)
#if defined(ORV_BUILDING_RUNTIME)
#define ORV_API __declspec(dllexport)
#else
#define ORV_API __declspec(dllimport)
#endif
#else
#define ORV_API __attribute__((visibility("default")))
#endif

namespace qvl {

// The driver's single code entry: operation number, the program's declaration and the start of
// the argument list (4-byte slots). Returns the numeric result.
using DriverEntry = std::int32_t (*)(std::int32_t op, FileDecl* decl, void* args);

// A temporary string taken from the string stack. `text` is NUL-terminated (the terminator is
// not counted in `length`) or null for a null string; free it with Orv_freestr.
struct TempStr {
    char* text;
    std::uint32_t length;
};

// What a declaration-error service was told (see DFSetFielderror and kin).
enum DeclErrorKind : std::int32_t {
    DECL_ERR_NONE = 0,
    DECL_ERR_FIELD = 1,
    DECL_ERR_KEY = 2,
    DECL_ERR_MEMO = 3,
    DECL_ERR_COMPONENT = 4,
    DECL_ERR_FILE = 5,
};

struct DeclErrorRecord {
    std::int32_t kind;       // DeclErrorKind
    const void* item;        // the Drv_FLD / Drv_KCB / Drv_MCB reported, null for a file error
    std::int32_t number;     // the sub-code the driver gave
    std::int32_t component;  // component position from 0 (component errors), else -1
    char keyword[32];        // "" when none was given
    char text[256];          // "" when none was given
};

// Number every declaration-error service returns: the declaration does not match.
inline constexpr std::int32_t kDeclErrorNumber = 47;

// Window message a driver posts to run a deferred operation later (lParam = the FileDecl*).
inline constexpr std::uint32_t kMsgRunDeferred = 0xB020;
// Runtime events sent through Wsl_DoEvent.
inline constexpr std::int32_t kEventBuildProgress = 0xA241;
inline constexpr std::int32_t kEventBuildDone = 0xA242;

// A posted window message (stand-in queue, see Wsl_PostMessage / Orv_TakePostedMessage).
struct PostedMessage {
    void* window;
    std::uint32_t message;
    std::uint32_t wParam;
    std::intptr_t lParam;
};

// Size of the collation data Orv_AccessColSeqInfo delivers. Layout (the runtime's own):
// bytes 0..255 sort weight of each character, 256..511 lower-case map, 512..767 upper-case map,
// 768..1023 OEM-to-ANSI map, 1024..1151 reserved (zero).
inline constexpr std::uint32_t kCollationSize = 1152;

// Output buffer size for names produced by drv_ChkName and WslUtil_ParseFileName components.
inline constexpr std::uint32_t kMaxPath = 260;

// Remote-driver support: exported data, null while the runtime offers none. A program or test
// may set them. FindRemoteDriver takes its two arguments off the string stack (the caller pushes
// the driver name, then the remote target) and answers non-zero when it finds a driver.
using FindRemoteDriverFn = std::int32_t (*)();
using FindRemoteFileFn = void* (*)(FileDecl* decl, std::int32_t zero);
using CallRemoteFileFn = std::int32_t (*)(void* remote, std::int32_t op, const std::int32_t* args,
                                          std::int32_t nargs);
using DestroyRemoteFileFn = void (*)(FileDecl* decl, std::int32_t zero);

// Per-thread instance service. A template describes a block of per-thread variables: each
// thread gets its own copy (initialised from `initial`, or zero-filled when it is null) on
// first use; `destroy` (optional) runs on the thread's copy when the thread ends.
struct ThreadTemplate {
    std::uint32_t size;
    const void* initial;
    void (*destroy)(void* block);
    std::uint32_t slot;  // runtime's use; start at 0
};

// Module description for the start-up service: hooks run in table order at load and thread
// start, in reverse order at thread end and unload.
struct ModuleHook {
    void (*onLoad)();
    void (*onUnload)();
    void (*onThreadStart)();
    void (*onThreadEnd)();
};
struct ModuleDesc {
    const char* name;
    const ModuleHook* hooks;
    std::uint32_t nHooks;
};

extern "C" {

// ---- memory (one allocator for both sides) ----
ORV_API void* Orv_Alloc(std::uint32_t size);  // zero-filled; null on failure
ORV_API void* Orv_Realloc(void* p,
                          std::uint32_t size);  // bytes beyond the old size are not cleared
ORV_API void Orv_Free(void* p);                 // null is fine
ORV_API char* Orv_StrDup(const char* s);        // null for null
ORV_API char* Orv_StrNDup(const char* s, std::uint32_t n);  // copies n bytes, adds NUL

// ---- start-up ----
ORV_API std::int32_t sysinit(const ModuleDesc* module);  // runs onLoad hooks
ORV_API void systerm(const ModuleDesc* module);          // runs onUnload hooks
ORV_API void systhrinit(const ModuleDesc* module);       // runs onThreadStart hooks
ORV_API void systhrterm(const ModuleDesc* module);       // runs onThreadEnd hooks
ORV_API void Orv_init(const char* moduleName);           // registers a module with the runtime

// ---- error state (per thread) ----
ORV_API void Orv_seterror(std::int32_t code);
ORV_API void Orv_SetErrorFile(FileDecl* decl);  // remembers the declaration's file name
ORV_API void Orv_setfileerror(const char* text, const char* codeText);
ORV_API void Orv_clearerror();
ORV_API std::int32_t Orv_ERRORCODE();
ORV_API const char* Orv_ERRORFILE();      // "" when none
ORV_API const char* Orv_FILEERROR();      // text of Orv_setfileerror, "" when none
ORV_API const char* Orv_FILEERRORCODE();  // code text of Orv_setfileerror, "" when none
// A runtime error: recorded (Orv_RTERRORCOUNT, Orv_RTERRORTEXT) and printed to stderr.
ORV_API void Orv_rterr(std::int32_t code, const char* text);
ORV_API std::int32_t Orv_RTERRORCOUNT();
ORV_API const char* Orv_RTERRORTEXT();  // the last runtime error's text
// Message by number, or null when the runtime has none. The table starts empty.
ORV_API const char* Orv_IsfGetMsg(std::int32_t number);
ORV_API void Orv_SetMsg(std::int32_t number, const char* text);  // text null removes it
ORV_API void Orv_ClearMsgs();

// ---- declaration errors (per thread; each returns kDeclErrorNumber) ----
ORV_API std::int32_t DFSetFielderror(const Drv_FLD* fld, std::int32_t number, const char* keyword,
                                     const char* text);
ORV_API std::int32_t DFSetKeyerror(const Drv_KCB* kcb, std::int32_t number, const char* keyword,
                                   const char* text);
ORV_API std::int32_t DFSetMemoerror(const Drv_MCB* mcb, std::int32_t number, const char* keyword,
                                    const char* text);
ORV_API std::int32_t DFSetComponentError(const Drv_KCB* kcb, std::int32_t component,
                                         std::int32_t number, const char* keyword,
                                         const char* text);
ORV_API std::int32_t DFSetFileerror(std::int32_t number, const char* keyword, const char* text);
ORV_API std::int32_t Orv_DeclErrorCount();           // reports since the last clear
ORV_API const DeclErrorRecord* Orv_LastDeclError();  // null when none
ORV_API void Orv_ClearDeclErrors();

// ---- driver state ----
ORV_API void Orv_activate_drv(FileDecl* decl, std::int32_t a, std::int32_t b, std::int32_t c,
                              std::int32_t d, std::int32_t e, std::int32_t f);
ORV_API void Orv_deactivate_drv(FileDecl* decl);
// Before each operation; non-zero vetoes it (the number becomes the operation's error).
ORV_API std::int32_t drv_check_state(Drv_FCB* fcb, Drv_KCB* kcb, std::int32_t op, std::int32_t op2,
                                     const TempStr* s1);
ORV_API void drv_update_state(Drv_FCB* fcb, Drv_KCB* kcb, std::int32_t op, std::int32_t error,
                              std::int32_t boundNow);
// Stand-in controls: make drv_check_state return `error` for operation `op` (error 0 removes
// the veto; op -1 vetoes every operation), and read back what was reported.
ORV_API void Orv_SetStateVeto(std::int32_t op, std::int32_t error);
ORV_API std::int32_t Orv_ActivateCount(const FileDecl* decl);    // activations minus deactivations
ORV_API std::int32_t Orv_DeactivateCount(const FileDecl* decl);  // deactivations reported
ORV_API std::int32_t Orv_CheckStateCount();                      // drv_check_state calls
ORV_API std::int32_t Orv_UpdateStateCount();                     // drv_update_state calls
ORV_API std::int32_t Orv_LastUpdateError();                      // error of the last update
ORV_API void Orv_ResetDriverState();

// ---- string stack (per thread, LIFO) ----
ORV_API void Orv_PushString(const char* text, std::uint32_t length);  // copies the bytes
ORV_API void Orv_PushCString(const char* text);                       // null pushes a null string
ORV_API void Orv_PushNull();
// Makes the top entry independent of the pushed buffer (entries are always copies here).
ORV_API void Orv_StackHeap();
// Pops the top into a fixed-size buffer: copies min(length, size) bytes and fills the rest
// with spaces (a null dest discards the string). Returns the popped length. Popping from an
// empty stack is a runtime error (Orv_rterr) and yields an empty string.
ORV_API std::uint32_t Orv_PopString(char* dest, std::uint32_t size);
// Pops the top as a temporary string owned by the caller (free with Orv_freestr). Empty stack:
// runtime error, an empty (non-null) string.
ORV_API TempStr Orv_PopTemp();
// Frees and clears; null or cleared is fine. A large string may be kept for the next push.
ORV_API void Orv_freestr(TempStr* s);
ORV_API std::uint32_t Orv_StackDepth();
ORV_API void Orv_ClearStack();
// Fixed-string assignment: copies min(len, size) bytes of src into dest and fills the rest
// as a clear of that mode would: fill 0 with spaces, fill < 0 with zero bytes (lowest value),
// fill > 0 with 0xFF bytes (highest value). A null src assigns the empty string.
ORV_API void Orv_storestr(char* dest, std::uint32_t size, const char* src, std::uint32_t len,
                          std::int32_t fill);
// A new NUL-terminated copy (Orv_Free it) of a (text, length) pair: length >= 0 counts bytes,
// -1 means NUL-terminated text, -2 means the first byte holds the length. Null for a null text
// or any other negative length.
ORV_API char* drv_MakeCSTRING(const char* text, std::int32_t length);
// The equal-sign test of driver options: with *cursor just after an option's keyword, blanks
// may stand before an "="; when one follows, *cursor moves to the character after it and the
// result is 1, else *cursor is unchanged and the result is 0.
ORV_API std::int32_t drv_hasEqualSign(const char** cursor);

// ---- file statements (re-enter the installed driver entry on this thread) ----
ORV_API void Orv_InstallDriverEntry(DriverEntry entry);  // null uninstalls
ORV_API DriverEntry Orv_DriverEntry();
// Calls the entry with a list of 4-byte slots; returns its numeric result (0 and runtime
// error when no entry is installed).
ORV_API std::int32_t Orv_CallDriver(std::int32_t op, FileDecl* decl, const std::int32_t* slots,
                                    std::uint32_t nSlots);
// Finds the declaration a key belongs to (keys of declarations made by the declaration API,
// else through the driver's key control block). Null when unknown.
ORV_API FileDecl* Orv_KeyOwner(const KeyDecl* key);
ORV_API void Orv_RegisterKeyOwner(const KeyDecl* key, FileDecl* decl);  // decl null removes
ORV_API void Orv_FILE_OPEN(FileDecl* decl, std::uint32_t mode);
ORV_API void Orv_FILE_CLOSE(FileDecl* decl);
ORV_API void Orv_FILE_STREAM(FileDecl* decl);
ORV_API void Orv_FILE_LOCKf(FileDecl* decl);
ORV_API void Orv_FILE_WATCH(FileDecl* decl);
ORV_API void Orv_FILE_HOLDf(FileDecl* decl);
ORV_API void Orv_FILE_HOLDfi(FileDecl* decl, std::int32_t seconds);
ORV_API void Orv_FILE_GETfl(FileDecl* decl, std::uint32_t pointer);
ORV_API void Orv_FILE_REGETf(FileDecl* decl);  // position on the string stack
ORV_API void Orv_FILE_SETf(FileDecl* decl);
ORV_API void Orv_FILE_SETk(KeyDecl* key);
ORV_API void Orv_FILE_SETkk(KeyDecl* key, KeyDecl* key2);
ORV_API void Orv_FILE_SETfk(FileDecl* decl, KeyDecl* key);
ORV_API void Orv_FILE_SETfl(FileDecl* decl, std::int32_t pointer);
ORV_API void Orv_FILE_SETkl(KeyDecl* key, std::int32_t pointer);
ORV_API void Orv_FILE_SETkkl(KeyDecl* key, KeyDecl* key2, std::int32_t pointer);
ORV_API void Orv_FILE_RESETf(FileDecl* decl);  // position on the string stack
ORV_API void Orv_FILE_RESETk(KeyDecl* key);    // position on the string stack
ORV_API void Orv_FILE_NEXT(FileDecl* decl);
ORV_API void Orv_FILE_PREV(FileDecl* decl);
ORV_API void Orv_FILE_POSITIONf(FileDecl* decl);  // pushes the position
ORV_API void Orv_FILE_POSITIONk(KeyDecl* key);    // pushes the position
ORV_API void Orv_FILE_DESTROY(FileDecl* decl);    // unbinds the declaration (driver op 0x68)
// The program's message loop in one call: takes every queued kMsgRunDeferred message and runs
// the deferred operation of its declaration (driver op 0x54). Other messages are dropped.
// Returns the number of deferred operations run.
ORV_API std::int32_t Orv_RunPostedMessages();

// ---- files and names ----
// Completes a file name into `out` (kMaxPath bytes): trims blanks, appends `defaultExt` when
// the name has no extension. Returns 0, or 45 for an empty or too long name.
ORV_API std::int32_t drv_ChkName(const char* name, char* out, const char* defaultExt,
                                 std::int32_t flags);
ORV_API std::int32_t drv_PathIsDirectory(const char* path);
// The host's name of a field type code (the names of kTypeCodes); "" for a code it does not know.
ORV_API const char* drv_GetTypeName(std::int32_t type);
// Copies (move 0) or renames (move 1) a file. 0 on success, else an error number (2 source
// missing, 5 access denied or target exists and cannot be replaced).
ORV_API std::int32_t drv_CopyOrRenameFile(const char* source, const char* target,
                                          std::int32_t move);
// Splits a path into drive ("C:" or ""), directory (with its trailing separator), base name and
// extension (with its dot). Each output (kMaxPath bytes) may be null. Returns 0, or 45 when a
// component is too long.
ORV_API std::int32_t WslUtil_ParseFileName(const char* path, char* drive, char* dir, char* name,
                                           char* ext);

// ---- collation ----
ORV_API void Orv_AccessColSeqInfo(void* out);                       // kCollationSize bytes
ORV_API void Orv_SetColSeqWeights(const std::uint8_t* weights256);  // null restores identity
ORV_API std::int32_t Orv_isftoupper(std::int32_t ch);
ORV_API std::int32_t Orv_isftolower(std::int32_t ch);
// In place: lower-case through the collation data (runtime default when null).
ORV_API void Orv_isfxlower(std::uint8_t* buf, std::uint32_t len, const void* collation);
// In place: OEM texts (oem non-zero) are first mapped to ANSI, then every byte becomes its
// sort weight, so that plain byte order is collation order.
ORV_API void Orv_isfxconvert(std::uint8_t* buf, std::uint32_t len, std::int32_t oem,
                             const void* collation);

// ---- records ----
// Clears a record buffer field by field as the layout describes it (overlaying fields are left
// alone): mode 0 gives spaces in space-padded texts and zero elsewhere, mode < 0 zero bytes
// (lowest values), mode > 0 0xFF bytes (highest values). Without a layout the whole buffer of
// recordLen bytes is filled the same way (mode 0: zero bytes).
ORV_API void Orv_CLEAR(std::uint8_t* record, std::uint32_t recordLen, const ClassLayout* layout,
                       std::int32_t mode);

// ---- logout membership and driver change ----
// A file's logout number: 1 while the declaration is in the program's logout, else 0.
ORV_API std::int32_t Orv_getLogoutNumber(FileDecl* decl);
ORV_API std::int32_t Orv_addLogoutFile(FileDecl* decl);     // 0, or 37 for a null declaration
ORV_API std::int32_t Orv_deleteLogoutFile(FileDecl* decl);  // 0, or 33 when not a member
// Rebinds a declaration to the driver of that name: true (1) only for the installed driver's
// name "QUORVEL", which keeps the declaration with it; 0 for any other name.
ORV_API std::int32_t Orv_CHANGE_FILE(FileDecl* decl, const char* driverName);
ORV_API std::int32_t Orv_CHANGE_DRIVER(FileDecl* decl, std::int32_t driverNumber);  // 0
ORV_API std::int32_t Orv_THREAD();  // a number of the calling thread, never 0

// ---- expression filters ----
// The runtime's expression parser for filters over a declaration's record. Grammar:
//   expr   := term { OR term }        term := factor { AND factor }
//   factor := NOT factor | '(' expr ')' | operand [ op operand ]
//   op     := '=' | '<>' | '<' | '<=' | '>' | '>='
//   operand:= field name (label or external name) | number | 'text' (quote doubled inside)
// Names, keywords and text comparison ignore case only for keywords and names. A bare operand
// is true when it is non-zero (numbers) or not blank (texts).
struct ParsedExpr;
// The evaluator's callbacks into its user: the address check says whether a value's address
// lies in the record buffer (values outside it are refused); freeValue releases a value.
struct ExprBinding {
    void* context;
    std::int32_t (*addressCheck)(void* context, const void* address);
    void (*freeValue)(void* context, void* value);
};
ORV_API ParsedExpr* Orv_ParseCString(const char* text);  // null on a syntax error
// Binds the names to the declaration's fields. 0 on success, else 76 (unknown name).
ORV_API std::int32_t Orv_BindParsed(ParsedExpr* expr, FileDecl* decl, const ExprBinding* binding);
// 1 true, 0 false; -1 when unbound or a value is refused by the address check.
ORV_API std::int32_t Orv_EvalParsed(ParsedExpr* expr);
ORV_API void Orv_FreeParsed(ParsedExpr* expr);  // null is fine
// Frees a value handed out by the evaluator (kept for the callback's use; null is fine).
ORV_API void Orv_FreeUfo(void* value);

// ---- windows and events ----
ORV_API void* Wsl_GetActiveWindow();  // a fixed non-null handle of the stand-in
// Queues a message (the stand-in has no real window); returns 1.
ORV_API std::int32_t Wsl_PostMessage(void* window, std::uint32_t message, std::uint32_t wParam,
                                     std::intptr_t lParam);
// Takes the oldest queued message; 0 when the queue is empty.
ORV_API std::int32_t Orv_TakePostedMessage(PostedMessage* out);
// Sends a runtime event to the installed handler; returns its answer (0 without a handler).
ORV_API std::int32_t Wsl_DoEvent(std::int32_t event, std::int32_t arg);
using EventHandler = std::int32_t (*)(std::int32_t event, std::int32_t arg, void* context);
ORV_API void Orv_SetEventHandler(EventHandler handler, void* context);

// ---- thread instances ----
// The calling thread's copy of the variable at `place` inside the template's block: `place`
// points into the template's `initial` block, or is the variable's offset cast to a pointer
// when `initial` is null; a null `place` means the start of the block. Never null.
ORV_API void* THR_GetInstance(ThreadTemplate* tmpl, const void* place);

// ---- remote-driver support (exported data, null by default) ----
ORV_API extern FindRemoteDriverFn FindRemoteDriver;
ORV_API extern FindRemoteFileFn FindRemoteFile;
ORV_API extern CallRemoteFileFn CallRemoteFile;
ORV_API extern DestroyRemoteFileFn DestroyRemoteFile;

// ---- base library ----
ORV_API std::int32_t Orv_clock();  // hundredths of a second since an arbitrary start
ORV_API std::int32_t Orv_time();   // seconds since 1970
ORV_API void Orv_DELAY(std::int32_t milliseconds);  // sleeps; 0 or less returns at once
// A new temporary file name in the system's temporary directory into `out` (kMaxPath bytes);
// returns out, or null on failure.
ORV_API char* Orv_tmpnam(char* out);
ORV_API std::int32_t Orv_remove(const char* path);  // 0 on success

}  // extern "C"

}  // namespace qvl

#include "host/runtime_classes.h"
#include "host/windows.h"
