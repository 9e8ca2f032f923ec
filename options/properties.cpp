/*
 * Answers gets and sets of numbered properties on the host's file and key control blocks. A public
 * routine reads the property number from its text, picks the memo, field or file table by the
 * index, and that table's switch either handles the number and returns true or returns false.
 * Number replies share one buffer per thread, while text and byte replies point straight into the
 * control block, so a later set can free what an earlier get returned. Sets report failure through
 * the error slot, and a driver change destroys the control block, after which it must not be
 * touched.
 */
#include "options/properties.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/corruption.h"
#include "host/error_codes.h"
#include "host/property_numbers.h"
#include "host/registration_record.h"
#include "host/runtime.h"
#include "tables/blob_buffer.h"
#include "tables/store_ops.h"

namespace qvl::options {

namespace {

using namespace prop;

// The thread's number buffer: every number reply of a thread is written here.
struct NumberBuffer {
    // The longest reply formatted here is three 32-bit numbers with two colons, at most 34
    // characters, so the text fits with room to spare.
    char text[104];
};
// ThreadInstance uses this to find the calling thread's buffer, so number replies on two threads
// do not overwrite each other.
ThreadTemplate g_numberBuffer = {sizeof(NumberBuffer), nullptr, nullptr, 0};

// The attribute makes the compiler check the arguments against the format string, which is
// argument 1, with the values starting at argument 2.
PropertyReply Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
PropertyReply Formatted(const char* format, ...) {
    NumberBuffer& b = *ThreadInstance<NumberBuffer>(&g_numberBuffer);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(b.text, sizeof b.text, format, args);
    va_end(args);
    // vsnprintf returns the length without the final NUL, or a negative value on failure, which
    // becomes length 0 here.
    return {b.text, n > 0 ? static_cast<uint32_t>(n) : 0};
}

// The low 32 bits of the pointer are written as a signed number, so an address ending in FFFFFFF0
// reads as -16. Code that compares addresses as text has to use the same signed form.
PropertyReply Address(const void* p) {
    return NumberReply(static_cast<int32_t>(reinterpret_cast<intptr_t>(p)));
}

// Both answers are string literals, so a flag leaves the thread's number buffer as it was.
PropertyReply Flag(bool on) {
    return on ? PropertyReply{"1", 1} : PropertyReply{"", 0};
}

// The reply points to the string itself and not to a copy, so it lasts only as long as that string
// does.
PropertyReply Text(const char* s) {
    if (s == nullptr) return {"", 0};
    return {s, static_cast<uint32_t>(std::strlen(s))};
}

PropertyReply Nothing() {
    return {"", 0};
}

// A number of a set value, read as atol reads it.
int32_t NumberValue(const char* value) {
    // strtol must not be given a null pointer, so a missing value is read as 0 here.
    if (value == nullptr) return 0;
    const long v = std::strtol(value, nullptr, 10);
    return static_cast<int32_t>(v);
}

bool IsBlob(const Drv_MCB& m) {
    return (m.flags & MEMO_BLOB) != 0;
}

// MEMOs and BLOBs share one table, so the two counts add up to nMemos. A memo number is a position
// in that shared table: with a BLOB first and a MEMO second, the only MEMO has number 2.
uint32_t CountMemos(const Drv_FCB& fcb, bool blobs) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < fcb.nMemos; ++i)
        if (IsBlob(fcb.memos[i]) == blobs) ++n;
    return n;
}

// The copy of a set value that replaces a descriptor's text `old` (which is freed); null, with
// `old` kept, when the copy cannot be made. The descriptors are byte-packed: the caller assigns
// the result to the member, never through a reference or pointer to it.
char* Replacement(char* old, const char* value) {
    // The copy is made before the old text is freed, so a value that points into the old text is
    // still readable while it is copied. A null value is stored as an empty string.
    char* copy = Orv_StrDup(value != nullptr ? value : "");
    if (copy != nullptr) Orv_Free(old);
    return copy;
}

// ---- memo and BLOB ----

Drv_MCB* MemoAt(Drv_FCB& fcb, uint32_t number) {
    // Numbers start at 1. Refusing 0 first matters because number - 1 would wrap around to a huge
    // index.
    if (number == 0 || number > fcb.nMemos || fcb.memos == nullptr) return nullptr;
    return &fcb.memos[number - 1];
}

// Returns false both for a number outside the table and for a property the table does not handle.
// In both cases the reply keeps the empty value the caller gave it.
bool GetMemo(Drv_FCB& fcb, uint32_t number, int32_t property, PropertyReply* reply) {
    Drv_MCB* m = MemoAt(fcb, number);
    if (m == nullptr) return false;
    const bool blob = IsBlob(*m);
    switch (property) {
        case kTypeName:
            *reply = blob ? PropertyReply{"BLOB", 4} : PropertyReply{"MEMO", 4};
            return true;
        case kName:
            *reply = Text(m->name);
            return true;
        case kLabel:
            *reply = Text(m->extName);
            return true;
        case kBinary:
            *reply = Flag((m->flags & MEMO_BINARY) != 0);
            return true;
        case kBlobOwner:
            // A MEMO answers with the empty text and still counts as answered. For a BLOB the
            // reply is the file declaration's address and the BLOB's number joined by a colon,
            // such as 4198400:2. The number asked for stands in when the BLOB has no declaration
            // of its own.
            if (!blob) {
                *reply = Nothing();
                return true;
            }
            *reply = Formatted("%d:%u", static_cast<int>(reinterpret_cast<intptr_t>(fcb.decl)),
                               m->decl != nullptr ? unsigned{m->decl->number} : unsigned(number));
            return true;
        case kSize:
            if (blob) return false;  // the BLOB's size is the driver's own property
            *reply = UnsignedReply(m->size);
            return true;
        case kContents:
        case kContentsToo:
            // The reply points at the live buffer. A BLOB gives its current size, while a MEMO
            // gives its whole declared size with the padding: a 10-byte MEMO set to ab reads back
            // as ab and eight spaces.
            if (blob)
                *reply = m->blobData != nullptr
                             ? PropertyReply{static_cast<const char*>(m->blobData), m->blobSize}
                             : Nothing();
            else
                *reply = m->buffer != nullptr ? PropertyReply{m->buffer, m->size} : Nothing();
            return true;
        default:
            return false;
    }
}

// True means that the property belongs to this table, not that the set worked. Failure shows only
// in *error, which both public callers set to none beforehand.
bool SetMemo(Drv_FCB& fcb, uint32_t number, int32_t property, int32_t* error, const char* value,
             uint32_t length) {
    Drv_MCB* m = MemoAt(fcb, number);
    if (m == nullptr) return false;
    switch (property) {
        case kName:
            // The new pointer is stored only when the copy was made, so a failed set keeps the old
            // name.
            if (char* copy = Replacement(m->name, value))
                m->name = copy;
            else
                *error = err::kNoMemory;
            return true;
        case kContents:
        case kContentsToo:
            if (!IsBlob(*m)) {
                // A fixed-string assignment: cut to the declared size, the rest spaces.
                if (m->buffer != nullptr) Orv_storestr(m->buffer, m->size, value, length, 0);
                return true;
            }
            // A BLOB that cannot take the value keeps its contents and says so.
            if (!tables::SetBlobContents(*m, value, length)) {
                *error = err::kUnsupported;
                return true;
            }
            // This is reached only after the contents were stored, so a failed set does not mark
            // the BLOB as touched.
            m->blobTouched = 1;
            return true;
        default:
            return false;
    }
}

// ---- field ----

// Bytes of one element of a field.
uint32_t ElementSize(const Drv_FLD& f) {
    // totalSize covers the whole array: 40 bytes in 4 elements gives 10. A field with no elements
    // gives 0 instead of a division by zero.
    return f.elements != 0 ? f.totalSize / f.elements : 0;
}

bool IsStringType(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT;
}

// The index counts from 1. GetFileProperty calls this only with an index above 0, so index - 1
// cannot wrap around.
bool GetField(Drv_FCB& fcb, uint32_t index, int32_t property, PropertyReply* reply) {
    // This comes before the field count check because the index is a key number here. A file with
    // two fields and five keys must still answer for key 5.
    if (property == kKeyDecl) {
        *reply = index <= fcb.nKeys && fcb.keys != nullptr ? Address(fcb.keys[index - 1].decl)
                                                           : Nothing();
        return true;
    }
    if (index > fcb.nFields || fcb.fields == nullptr) return false;
    const Drv_FLD& f = fcb.fields[index - 1];
    switch (property) {
        case kLabel:
            *reply = Text(f.label);
            return true;
        case kName: {
            // Only a name that differs from the label is the field's own.
            const char* label = f.label != nullptr ? f.label : "";
            const char* name = f.name != nullptr ? f.name : "";
            *reply = std::strcmp(name, label) != 0 ? Text(name) : Nothing();
            return true;
        }
        case kAuxText:
            *reply = IsStringType(f.type) ? Text(f.aux) : Nothing();
            return true;
        case kSize: {
            const uint32_t bytes = ElementSize(f);
            // Decimals report digits instead of bytes, two per byte less one, so 4 bytes give 7.
            // The test for zero bytes is needed because 2 * 0 - 1 would wrap around to 4294967295.
            const bool decimal = f.type == TYPE_DECIMAL || f.type == TYPE_DECIMAL_B;
            *reply = UnsignedReply(decimal && bytes != 0 ? 2 * bytes - 1 : bytes);
            return true;
        }
        case kPlaces:
            *reply = f.type == TYPE_DECIMAL ? UnsignedReply(f.u.decimal.places) : Nothing();
            return true;
        case kTypeName:
            *reply = Text(drv_GetTypeName(f.type));
            return true;
        case kFieldCount:
            *reply = UnsignedReply(f.type == TYPE_STRUCT ? f.subFields : 1);
            return true;
        // A field that is not an array replies 0 and not 1; an array of 12 replies 12.
        case kElements:
            *reply = UnsignedReply(f.elements > 1 ? f.elements : 0);
            return true;
        case kOverlaidItem:
            *reply = UnsignedReply(f.overlays ? f.overlaidItem : 0);
            return true;
        default:
            return false;
    }
}

bool SetField(Drv_FCB& fcb, uint32_t index, int32_t property, int32_t* error, const char* value) {
    // The name is the one field property that can be set. Any other number, or an index above the
    // field count, returns false and changes nothing.
    if (property != kName || index > fcb.nFields || fcb.fields == nullptr) return false;
    Drv_FLD& f = fcb.fields[index - 1];
    if (char* copy = Replacement(f.name, value))
        f.name = copy;
    else
        *error = err::kNoMemory;
    return true;
}

// ---- file ----

const RegistrationRecord* Registration(const Drv_FCB& fcb) {
    return fcb.registration;
}

bool CapabilityBit(const Drv_FCB& fcb, uint32_t bit) {
    const RegistrationRecord* r = Registration(fcb);
    // A file without a registration record has no capabilities. The bit must be below 32, since a
    // longer shift of a 32-bit value is undefined.
    return r != nullptr && ((r->capabilities >> bit) & 1u) != 0;
}

bool GetFile(Drv_FCB& fcb, int32_t property, int32_t* error, PropertyReply* reply) {
    TraceFile* trace = fcb.trace;
    switch (property) {
        case kCurrentKey: {
            const Drv_KCB* k = nullptr;
            // While a deferred operation runs, the key comes from that operation and *error is
            // left as it stands. Otherwise *error is cleared and the file's current key is used.
            // Without a key the reply is the empty text.
            if (fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED) {
                k = fcb.deferredKcb;
            } else {
                *error = err::kNone;
                k = fcb.currentKey;
            }
            *reply = k != nullptr ? Address(k->decl) : Nothing();
            return true;
        }
        case kLogout:
            *reply = NumberReply(Orv_getLogoutNumber(fcb.decl));
            return true;
        case kTraceFile:
            *reply = Text(trace != nullptr ? trace->Logging() : nullptr);
            return true;
        case kState0400:
            *reply = Flag((fcb.stateFlags & 0x0400) != 0);
            return true;
        case kState1000:
            *reply = Flag((fcb.stateFlags & 0x1000) != 0);
            return true;
        // The get reports whether a deferred operation is running, while the set changes
        // FCB_STATE_DEFER_NEXT. A set therefore does not by itself change what this replies.
        case kProgressEvents:
            *reply = Flag((fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED) != 0);
            return true;
        // The percentage goes through a signed 16-bit type, so a stored 0xFFFF replies -1. When no
        // deferred operation is running the reply is 0, whatever the field still holds.
        case kProgressPercent:
            *reply = NumberReply((fcb.stateFlags & FCB_STATE_RUNNING_DEFERRED)
                                     ? int32_t{static_cast<int16_t>(fcb.progressPercent)}
                                     : 0);
            return true;
        case kDriverName: {
            const RegistrationRecord* r = Registration(fcb);
            if (r == nullptr) {
                *reply = Nothing();
                return true;
            }
            // driverName is a fixed array that may be filled to its end without a NUL. The search
            // stays inside the array, and the full array size is the length when no NUL is found;
            // strlen could read past it.
            const void* end = std::memchr(r->driverName, 0, sizeof r->driverName);
            *reply = {
                r->driverName,
                static_cast<uint32_t>(end != nullptr ? static_cast<const char*>(end) - r->driverName
                                                     : sizeof r->driverName)};
            return true;
        }
        case kCapability24:
            *reply = Flag(CapabilityBit(fcb, 24));
            return true;
        case kCapability22:
            *reply = Flag(CapabilityBit(fcb, 22));
            return true;
        case kKeyCount:
            *reply = UnsignedReply(fcb.nKeys);
            return true;
        case kBlobCount:
            *reply = UnsignedReply(CountMemos(fcb, true));
            return true;
        case kMemoCount:
            *reply = UnsignedReply(CountMemos(fcb, false));
            return true;
        case kFieldCount:
            *reply = UnsignedReply(fcb.nFields);
            return true;
        case kAttribute01:
            *reply = Flag((fcb.attributes & FCB_ATTR_01) != 0);
            return true;
        case kDriverString:
            *reply = Text(fcb.driverString);
            return true;
        case kOwner:
            *reply = Text(fcb.owner);
            return true;
        case kName:
            *reply = Text(fcb.name);
            return true;
        case kLabel:
            *reply = Text(fcb.importTable);
            return true;
        case kOem:
            *reply = Flag((fcb.attributes & FCB_ATTR_OEM) != 0);
            return true;
        case kAttribute04:
            *reply = Flag((fcb.attributes & FCB_ATTR_04) != 0);
            return true;
        case kTraceOption1:
        case kTraceOption2:
            *reply = Flag(trace != nullptr && trace->options[property == kTraceOption1 ? 0 : 1]);
            return true;
        case kRedirection:
            *reply = Text(fcb.redirection);
            return true;
        case kFileBytes:
            // The entry clears the host's error after this file's successful calls from now on.
            fcb.runtimeFlags |= FCB_RT_CLEAR_ERROR;
            // With no physical file there is both an error and a reply of 0, so a caller that
            // looks only at the text still gets a number.
            if (fcb.file == nullptr) {
                *error = err::kNotAvailable;
                *reply = {"0", 1};
                return true;
            }
            *reply = NumberReply(static_cast<int32_t>(tables::FileLength(*fcb.file)));
            return true;
        // Three numbers are joined by colons: the record buffer's address, the record length and
        // the layout's address, as in 5242880:120:4198400. Without a declaration the last one is
        // 0.
        case kRecordBuffer:
            *reply = Formatted(
                "%d:%u:%d", static_cast<int>(reinterpret_cast<intptr_t>(fcb.record)),
                static_cast<unsigned>(fcb.recordLen),
                static_cast<int>(fcb.decl != nullptr ? reinterpret_cast<intptr_t>(fcb.decl->layout)
                                                     : 0));
            return true;
        case kContents:
            // The record buffer, as bytes of the record length.
            *reply = fcb.record != nullptr
                         ? PropertyReply{reinterpret_cast<const char*>(fcb.record), fcb.recordLen}
                         : Nothing();
            return true;
        case kDeclSlot44:
            *reply = Flag(fcb.decl != nullptr && fcb.decl->slot44 != 0);
            return true;
        case kPerThread:
            *reply = Flag((fcb.attributes & FCB_ATTR_THREAD) != 0);
            return true;
        case kCreatable:
            *reply = Flag((fcb.attributes & FCB_ATTR_CREATE) != 0);
            return true;
        default:
            return false;
    }
}

void SetProgressEvents(Drv_FCB& fcb, int32_t v) {
    // Zero turns the events off for the next operation and leaves progressStep as it was.
    if (v == 0) {
        fcb.stateFlags &= ~uint32_t{FCB_STATE_DEFER_NEXT};
        return;
    }
    fcb.stateFlags |= FCB_STATE_DEFER_NEXT;
    // The value is first held to 1..100 and then turned round, so a larger value gives a smaller
    // step: 1 gives 100, 100 gives 1, 250 also gives 1, and -5 is held to 1 and gives 100.
    fcb.progressStep = static_cast<uint16_t>(101 - (v < 1 ? 1 : v > 100 ? 100 : v));
}

void SetAttribute(Drv_FCB& fcb, uint8_t bit, const char* value) {
    // Any number but 0 sets the bit, a negative one too. A null value or text without a leading
    // number clears it.
    if (NumberValue(value) != 0)
        fcb.attributes |= bit;
    else
        fcb.attributes &= static_cast<uint8_t>(~bit);
}

// The name, owner or driver string: a copy of the value, which the entry no longer refreshes
// from the declaration.
void SetKeptText(Drv_FCB& fcb, int32_t property, const char* value, int32_t* error) {
    // Anything other than the name or owner is taken as the driver string, so callers may pass
    // only these three properties.
    char* old = property == kName ? fcb.name : property == kOwner ? fcb.owner : fcb.driverString;
    // The running operation's file is named by the copy that goes.
    CorruptionContext& cc = CurrentCorruptionContext();
    // The comparison has to happen before Replacement frees the old text, because afterwards the
    // old pointer must no longer be used.
    const bool named = cc.hostFile != nullptr && cc.hostFile == old;
    char* copy = Replacement(old, value);
    // On failure the old text, the refresh blockers and the corruption context all stay as they
    // were.
    if (copy == nullptr) {
        *error = err::kNoMemory;
        return;
    }
    if (property == kName) {
        fcb.name = copy;
        fcb.refreshBlockers |= FCB_KEEP_NAME;
    } else if (property == kOwner) {
        fcb.owner = copy;
        fcb.refreshBlockers |= FCB_KEEP_OWNER;
    } else {
        fcb.driverString = copy;
        fcb.refreshBlockers |= FCB_KEEP_DRIVER_STRING;
    }
    // Without this the corruption context would go on pointing at the freed text.
    if (named) cc.hostFile = copy;
}

// A driver change: the binding goes, and the runtime binds the declaration to the other
// driver (or to this one again) at its next call.
int32_t ChangeDriver(Drv_FCB** fcbVar, int32_t property, const char* value) {
    Drv_FCB* fcb = *fcbVar;
    // An open file is refused before anything is destroyed, so after this error the caller's
    // control block is still valid.
    if (fcb->stateFlags & FCB_STATE_OPEN) return err::kOpenFileProperty;
    // The declaration is read out first because the control block is gone after Orv_FILE_DESTROY,
    // and the change calls need only the declaration. From there on *fcbVar is null, even when the
    // runtime then refuses the new driver.
    FileDecl* decl = fcb->decl;
    Orv_FILE_DESTROY(decl);
    *fcbVar = nullptr;
    // A change by number reports no error here, while a change by name turns a refusal by the
    // runtime into an error.
    if (property == kDriverNumber) {
        Orv_CHANGE_DRIVER(decl, NumberValue(value));
        return err::kNone;
    }
    return Orv_CHANGE_FILE(decl, value != nullptr ? value : "") ? err::kNone : err::kCorrupt;
}

// The reference and the trace pointer are taken from the control block at the start. The driver
// cases destroy that block, so they return at once without using either again.
bool SetFile(Drv_FCB** fcbVar, int32_t property, int32_t* error, const char* value) {
    Drv_FCB& fcb = **fcbVar;
    TraceFile* trace = fcb.trace;
    switch (property) {
        // A negative number takes the file out of the logout. Any other value adds it, including 0
        // and the empty text. Either way the file must be open.
        case kLogout:
            if (!(fcb.stateFlags & FCB_STATE_OPEN)) {
                *error = err::kNotAvailable;
                return true;
            }
            *error = NumberValue(value) < 0 ? Orv_deleteLogoutFile(fcb.decl)
                                            : Orv_addLogoutFile(fcb.decl);
            return true;
        case kTraceMessage:
            // A message is dropped while logging is off, yet the property still counts as
            // answered.
            if (trace != nullptr && trace->logging)
                trace->Message(value != nullptr ? value : "", 1);
            return true;
        case kTraceFile:
            if (trace == nullptr) return true;
            // An empty value stops logging, and any other text is passed on to start it.
            if (value == nullptr || *value == '\0')
                trace->StopLogging();
            else
                trace->StartLogging(value);
            return true;
        case kProgressEvents:
            SetProgressEvents(fcb, NumberValue(value));
            return true;
        case kAttribute01:
            SetAttribute(fcb, FCB_ATTR_01, value);
            return true;
        case kOem:
            SetAttribute(fcb, FCB_ATTR_OEM, value);
            return true;
        case kDriverString:
        case kOwner:
        case kName:
            SetKeptText(fcb, property, value, error);
            return true;
        case kTraceOption1:
        case kTraceOption2:
            // Without a trace object the set has no effect but is still answered, so the number
            // does not go on to the fallbacks.
            if (trace != nullptr)
                trace->options[property == kTraceOption1 ? 0 : 1] =
                    static_cast<uint8_t>(NumberValue(value));
            return true;
        case kDriverName:
        case kDriverNumber:
            *error = ChangeDriver(fcbVar, property, value);
            return true;
        default:
            return false;
    }
}

// The magnitude of a negative index as a memo number.
uint32_t MemoNumberOf(int32_t index) {
    // Subtracting as unsigned turns -3 into 3 and also handles the lowest index, -2147483648,
    // whose magnitude does not fit in an int32_t. MemoAt then checks the result against the memo
    // count.
    return 0u - static_cast<uint32_t>(index);
}

}  // namespace

int32_t PropertyNumber(const char* text) {
    if (text == nullptr) return 0;
    const long v = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(v);
}

PropertyReply NumberReply(int32_t value) {
    return Formatted("%d", static_cast<int>(value));
}

// Counts and sizes use this form because the signed one would show the bits 0xFFFFFFFF as -1
// instead of 4294967295.
PropertyReply UnsignedReply(uint32_t value) {
    return Formatted("%u", static_cast<unsigned>(value));
}

bool GetFileProperty(Drv_FCB& fcb, const char* number, int32_t index, int32_t* error,
                     PropertyReply* reply) {
    *reply = {};
    // *error is not cleared on this path. Only the file table receives it, and a few of its
    // properties write it.
    const int32_t property = PropertyNumber(number);
    // For kBlobOwner a positive index is already the memo number, so only a negative one is
    // converted. Index 0 is refused by MemoAt.
    if (index < 0 || property == kBlobOwner)
        return GetMemo(fcb, index < 0 ? MemoNumberOf(index) : static_cast<uint32_t>(index),
                       property, reply);
    // This must stay ahead of the field routing, since the index is data for the capability list
    // and not a field number.
    if (property == kSupportsOperation || property == kSupportsType) {
        const RegistrationRecord* r = Registration(fcb);
        *reply = Flag(r != nullptr && InCapabilityList(*r, property == kSupportsType, index));
        return true;
    }
    if (index > 0) return GetField(fcb, static_cast<uint32_t>(index), property, reply);
    return GetFile(fcb, property, error, reply);
}

bool SetFileProperty(Drv_FCB** fcb, const char* number, int32_t index, int32_t* error,
                     const char* value, uint32_t length) {
    *error = err::kNone;
    const int32_t property = PropertyNumber(number);
    // Only memo contents use the length. The name, field and file sets read the value up to its
    // NUL, so a NUL inside the value cuts it short there.
    if (index < 0) return SetMemo(**fcb, MemoNumberOf(index), property, error, value, length);
    if (index > 0) return SetField(**fcb, static_cast<uint32_t>(index), property, error, value);
    // The pointer to the caller's pointer is passed on because a driver change sets it to null.
    return SetFile(fcb, property, error, value);
}

// The component number matters only to the two component properties. The others describe the key
// itself and answer whatever number is given.
bool GetKeyProperty(Drv_KCB& key, const char* number, int32_t component, int32_t* error,
                    PropertyReply* reply) {
    *error = err::kNone;
    *reply = {};
    const uint8_t flags = key.flags;
    // A component is addressed only by its number from 1 up to the key's component count.
    const KeyComponent* c = component >= 1 && static_cast<uint32_t>(component) <= key.nComponents &&
                                    key.components != nullptr
                                ? &key.components[component - 1]
                                : nullptr;
    switch (PropertyNumber(number)) {
        case kComponentCount:
            *reply = UnsignedReply(key.nComponents);
            return true;
        // An INDEX always reports duplicates as allowed, even when KCB_DUP is not set.
        case kKeyDuplicates:
            *reply = Flag((flags & (KCB_INDEX | KCB_DUP)) != 0);
            return true;
        case kKeyNoCase:
            *reply = Flag((flags & KCB_NOCASE) != 0);
            return true;
        case kKeyOptional:
            *reply = Flag((flags & KCB_OPT) != 0);
            return true;
        case kKeyFlag10:
            *reply = Flag((flags & KCB_10) != 0);
            return true;
        case kTypeName:
            *reply = (flags & KCB_INDEX) ? PropertyReply{"INDEX", 5} : PropertyReply{"KEY", 3};
            return true;
        case kName:
            *reply = Text(key.name);
            return true;
        case kLabel:
            *reply = Text(key.extName);
            return true;
        case kKeyDeclSlot1D:
            *reply = UnsignedReply(key.decl != nullptr ? key.decl->slot1D : 0);
            return true;
        // A descending component and a component that does not exist both give the empty text, so
        // a caller has to check the component count to tell them apart.
        case kComponentAscending:
            *reply = c != nullptr ? Flag(c->descending != 1) : Nothing();
            return true;
        // The stored field number is one lower than the reply: a stored 0 replies 1. A component
        // without a field replies with the empty text.
        case kComponentField:
            *reply = c != nullptr && c->field != nullptr ? UnsignedReply(c->field->number + 1)
                                                         : Nothing();
            return true;
        default:
            return false;
    }
}

bool GetBlobProperty(Drv_FCB& fcb, uint16_t memo, const char* number, PropertyReply* reply) {
    *reply = {};
    // The memo number is used as it is, without the negative index of GetFileProperty. MEMOs are
    // answered here as well as BLOBs, since GetMemo decides by the entry's flags.
    return GetMemo(fcb, memo, PropertyNumber(number), reply);
}

bool SetBlobProperty(Drv_FCB& fcb, uint16_t memo, const char* number, int32_t* error,
                     const char* value, uint32_t length) {
    *error = err::kNone;
    // A false result leaves *error at none, so the caller must check the return value before
    // reading success from the error slot.
    return SetMemo(fcb, memo, PropertyNumber(number), error, value, length);
}

}  // namespace qvl::options
