// Property access: the numbered properties of a file, of one of its fields, memos or BLOBs,
// and of a key (the numbers are in host/property_numbers.h).
//
// Each routine says whether it answered. A get that answers sets the reply, in one of five
// forms: a number (decimal text in the calling thread's number buffer, valid until the same
// thread's next number reply), a flag ("1" true, the empty text false), a text (the control
// block's own NUL-terminated string; a null string is the empty text), bytes (a pointer into a
// buffer of the control block and a count, not NUL-terminated) or nothing (the empty text). A
// routine that does not answer leaves the number to the operation's fallbacks: the driver's
// own properties (full build, redirection, the BLOB size, handle and touched flag).
//
// Items. The file get and set take an index: 0 is the file, n > 0 field n, -n memo or BLOB n.
// The get sends a negative index, and 31945 at any index, to the memo table (memo number
// |index|); answers 29512 and 29513 next, whatever the index, which they read as an operation
// number and a type code; then a positive index goes to the field table, where 31851 comes
// before the field number (its index is a key number). A memo number outside 1..memo count, a
// field number above the field count and a key number above the key count are not answered
// (31851 answers with nothing). 31851 of a key without a KeyDecl (one read from the stored
// definition, as an import reads it) is 0: the key properties address such a key by its number
// from 1, given in place of the KeyDecl's address.
//
// Values of a set arrive as a NUL-terminated copy with its length. A number is read as atol
// reads it (sign, digits up to the first other character, none gives 0); a flag is set by any
// number but 0. A property number text is read as atoi reads it ("29441" is 29441, text that
// is not a number is 0).
//
// Errors (out slot; 0 unless stated): 37 file size with no physical file, logout membership of
// a file that is not open; 52 a driver change of an open file; 90 a driver change the runtime
// refuses; 8 a text copy that cannot be made; 80 a BLOB's contents that cannot be resized (the
// contents stay as they were); whatever the runtime's logout services answer.
//
// Thread-safety: inside the entry's locks; number replies are per thread.
#pragma once

#include <cstdint>

#include "host/drv_fcb.h"

namespace qvl::options {

// The reply of a get: text and length (cleared first by every get).
struct PropertyReply {
    const char* text = nullptr;
    uint32_t length = 0;
};

// The number of a property-number text, read as atoi reads it (held to 32 bits).
int32_t PropertyNumber(const char* text);

// File property get (file, field or memo by the index).
bool GetFileProperty(Drv_FCB& fcb, const char* number, int32_t index, int32_t* error,
                     PropertyReply* reply);

// File property set. *fcb may be set to null: a driver change destroys the control block (the
// declaration is bound again by its next call). REQUIRES: *fcb non-null; value NUL-terminated
// (null is the empty value).
bool SetFileProperty(Drv_FCB** fcb, const char* number, int32_t index, int32_t* error,
                     const char* value, uint32_t length);

// Key property get; the index selects a component (from 1) where one is addressed.
bool GetKeyProperty(Drv_KCB& key, const char* number, int32_t component, int32_t* error,
                    PropertyReply* reply);

// BLOB property get and set: memo or BLOB number `memo` (from 1), through the memo tables.
bool GetBlobProperty(Drv_FCB& fcb, uint16_t memo, const char* number, PropertyReply* reply);
bool SetBlobProperty(Drv_FCB& fcb, uint16_t memo, const char* number, int32_t* error,
                     const char* value, uint32_t length);

// The calling thread's number buffer holding `value` in decimal (signed or unsigned).
PropertyReply NumberReply(int32_t value);
PropertyReply UnsignedReply(uint32_t value);

}  // namespace qvl::options
