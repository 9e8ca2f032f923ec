/*
 * Turns the fields of a record image into key bytes that sort correctly when compared byte by byte
 * as unsigned values. BuildKeyEntry lays out the table number, key number, value and record
 * number, and has EncodeKeyValue fill in the value element by element. The record number starts as
 * zero and is set afterwards with SetEntryRecordNumber. IsBlank is a separate question that
 * building an entry does not ask.
 */
#include "tables/key_encoding.h"

#include <cstring>

#include "engine/record.h"
#include "host/runtime.h"
#include "tables/record_kinds.h"

namespace qvl::tables {

namespace {

bool IsTextType(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT || type == TYPE_STRUCT;
}

// Puts the most significant byte of a little-endian number first, so that byte order becomes
// numeric order. The two buffers must not overlap.
void Reverse(uint8_t* out, const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) out[i] = src[n - 1 - i];
}

// Turns the sort order round: 05 becomes FA and 07 becomes F8, so the larger value comes first.
void Complement(uint8_t* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(255 - out[i]);
}

// One element of a component: n bytes from src into out. Returns the direction after the
// transformation (a negative float or decimal turns it round).
uint32_t EncodeElement(uint8_t type, uint8_t* out, const uint8_t* src, uint32_t n,
                       uint32_t descending) {
    switch (type) {
        case TYPE_TEXT:
        case TYPE_STRUCT:
            std::memcpy(out, src, n);
            break;
        case TYPE_ZTEXT: {
            uint32_t len = 0;
            while (len < n && src[len] != 0) ++len;
            // Bytes after the terminator are replaced by zeros, so leftovers there cannot make
            // equal strings differ.
            std::memcpy(out, src, len);
            std::memset(out + len, 0, n - len);
            break;
        }
        case TYPE_CTEXT: {
            if (n == 0) break;
            uint32_t len = src[0];
            // The length byte is limited to the space behind it and is not copied itself. With n =
            // 4, the bytes 02 'A' 'B' 'X' become 'A' 'B' 00 00.
            if (len > n - 1) len = n - 1;
            std::memcpy(out, src + 1, len);
            std::memset(out + len, 0, n - len);
            break;
        }
        case TYPE_UINT16:
        case TYPE_DATE:
        case TYPE_TIME:
        case TYPE_UINT32:
            Reverse(out, src, n);
            break;
        case TYPE_INT16:
        case TYPE_INT32:
            Reverse(out, src, n);
            // Flipping the sign bit puts negative numbers below positive ones: as 16-bit values,
            // -1 becomes 7F FF, 0 becomes 80 00 and 1 becomes 80 01.
            if (n != 0) out[0] ^= 0x80;
            break;
        case TYPE_FLOAT32:
        case TYPE_FLOAT64:
            Reverse(out, src, n);
            if (n != 0) {
                // A negative value keeps its set sign bit and has its direction turned, so an
                // ascending key complements it. As 32-bit floats, 1.0 gives BF 80 00 00, -1.0
                // gives 40 7F FF FF and -2.0 gives 3F FF FF FF.
                if (out[0] & 0x80)
                    descending ^= 1;
                else
                    out[0] |= 0x80;
            }
            break;
        case TYPE_DECIMAL:
            std::memcpy(out, src, n);
            if (n != 0) {
                // A nonzero high half of the first byte marks a negative value. Ascending, 01 23
                // becomes 81 23, while F1 23 becomes 81 23 and is then complemented to 7E DC.
                if (out[0] & 0xF0) {
                    out[0] &= 0x0F;
                    descending ^= 1;
                }
                out[0] ^= 0x80;
            }
            break;
        default:
            std::memcpy(out, src, n);
            break;
    }
    return descending;
}

bool BlankElement(uint8_t type, const uint8_t* src, uint32_t n) {
    switch (type) {
        case TYPE_TEXT:
        case TYPE_STRUCT:
            for (uint32_t i = 0; i < n; ++i)
                if (src[i] != ' ') return false;
            return true;
        case TYPE_ZTEXT:
        case TYPE_CTEXT:
            return n == 0 || src[0] == 0;
        default:
            for (uint32_t i = 0; i < n; ++i)
                if (src[i] != 0) return false;
            return true;
    }
}

// The bytes of one element of the field; the whole field for structures and single fields.
uint32_t ElementSize(const Drv_FLD& f) {
    // A size that does not divide evenly is treated as one element. Testing the element count
    // first also avoids a division by zero.
    if (f.type == TYPE_STRUCT || f.elements <= 1 || f.totalSize % f.elements != 0)
        return f.totalSize;
    return f.totalSize / f.elements;
}

}  // namespace

uint32_t KeyValueLength(const Drv_KCB& key) {
    uint32_t n = 0;
    for (uint32_t c = 0; c < key.nComponents; ++c) n += key.components[c].field->totalSize;
    return n;
}

// The output needs KeyValueLength(key) bytes; each component fills its field's full size, so later
// components keep fixed positions.
void EncodeKeyValue(const Drv_FCB& fcb, const Drv_KCB& key, uint8_t* out, const uint8_t* image) {
    const bool oem = (fcb.attributes & FCB_ATTR_OEM) != 0;
    for (uint32_t c = 0; c < key.nComponents; ++c) {
        const Drv_FLD& f = *key.components[c].field;
        const uint32_t size = f.totalSize;
        // Comparing with the remaining length, after the offset is checked, avoids an overflow in
        // offset plus size.
        if (f.offset > fcb.recordLen || size > fcb.recordLen - f.offset) {
            // A field beyond the record (never after a successful binding) encodes as zeros.
            std::memset(out, 0, size);
            out += size;
            continue;
        }
        const uint8_t* src = image + f.offset;
        const uint32_t step = ElementSize(f);
        for (uint32_t at = 0; at < size; at += step) {
            const uint32_t n = step < size - at ? step : size - at;
            // The direction is decided anew for each element, since one array can hold both
            // negative and positive numbers.
            const uint32_t d =
                EncodeElement(f.type, out + at, src + at, n, key.components[c].descending);
            if (IsTextType(f.type)) {
                if (key.flags & KCB_NOCASE) Orv_isfxlower(out + at, n, fcb.collation);
                Orv_isfxconvert(out + at, n, oem ? 1 : 0, fcb.collation);
            }
            // Complementing comes last because the case and collation steps must see the real
            // characters.
            if (d) Complement(out + at, n);
        }
        out += size;
    }
}

Record* BuildKeyEntry(const Drv_FCB& fcb, const Drv_KCB& key, const uint8_t* image) {
    const uint32_t value = KeyValueLength(key);
    const uint32_t keyLength =
        kEntryPrefix + value + (AllowsDuplicates(key) ? kRecordNumberBytes : 0);
    const uint32_t total = kEntryPrefix + value + kRecordNumberBytes;
    // The total length is the same for both sorts of key; only the border moves. The record number
    // ends the key if duplicates are allowed, otherwise it is the entry's data.
    Record* r = NewRecord(keyLength, total - keyLength);
    uint8_t* b = r->Bytes();
    std::memcpy(b, &fcb.tableNumber, 4);
    b[4] = static_cast<uint8_t>(key.fileKeyNumber);
    if (image != nullptr) EncodeKeyValue(fcb, key, b + kEntryPrefix, image);
    std::memset(b + total - kRecordNumberBytes, 0, kRecordNumberBytes);
    return r;
}

// Only a key with KCB_OPT can be blank, and then every component must be. A field reaching beyond
// the record counts as blank.
bool IsBlank(const Drv_FCB& fcb, const Drv_KCB& key, const uint8_t* image) {
    if ((key.flags & KCB_OPT) == 0) return false;
    for (uint32_t c = 0; c < key.nComponents; ++c) {
        const Drv_FLD& f = *key.components[c].field;
        if (f.offset > fcb.recordLen || f.totalSize > fcb.recordLen - f.offset) continue;
        if (!BlankElement(f.type, image + f.offset, f.totalSize)) return false;
    }
    return true;
}

// The number is returned in stored byte order, just as SetEntryRecordNumber expects it.
uint32_t EntryRecordNumber(const Record& entry) {
    uint32_t stored;
    std::memcpy(&stored, entry.Bytes() + entry.length - kRecordNumberBytes, 4);
    return stored;
}

void SetEntryRecordNumber(Record& entry, uint32_t recordStored) {
    std::memcpy(entry.Bytes() + entry.length - kRecordNumberBytes, &recordStored, 4);
}

}  // namespace qvl::tables
