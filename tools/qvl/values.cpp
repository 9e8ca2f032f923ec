/*
 * Turns the stored bytes of a record into text in two shapes: a nested JSON object, or flat
 * columns for a listing. JsonRecord walks the definition's field tree for each record, while
 * FlatColumns walks it once and fixes a name and offset per column, which ColumnValue then applies
 * to each record. Both paths end in DecodeElement, which picks the conversion by type, and both
 * leave out overlay fields. An element that does not lie wholly inside the record is never read
 * and becomes null. ValueForm travels down unchanged and selects the code page and the date form.
 */
#include "tools/qvl/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/file_decl.h"

namespace qvl::tool {

namespace {

// Code page 1252, bytes 0x80..0x9F (0xA0..0xFF are the same code points).
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Code page 850, bytes 0x80..0xFF.
constexpr uint16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Appends one code point in one to three bytes, which is enough for the 16-bit entries of the
// tables above: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Larger code points would need a
// fourth byte and must not be passed.
void PutUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Copies instead of casting the pointer, since a field may start at any offset and need not be
// aligned for T. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string Hex(const uint8_t* p, uint32_t n) {
    std::string s = "0x";
    char buf[3];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += buf;
    }
    return s;
}

// NaN and the infinities have no JSON number form, so they are marked kNull: JSON prints null,
// while the text remains in the Scalar for other users.
template <class F>
Scalar Real(F v) {
    Scalar s;
    if (std::isnan(v)) return {Scalar::kNull, "NaN"};
    if (std::isinf(v)) return {Scalar::kNull, v < 0 ? "-Infinity" : "Infinity"};
    char buf[64];
    // Shortest text that reads back as the same value of this width.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.kind = Scalar::kNumber;
    // to_chars writes no terminating zero, so the end comes from r.ptr.
    s.text.assign(buf, r.ptr);
    return s;
}

Scalar Number(int64_t v) {
    return {Scalar::kNumber, std::to_string(v)};
}

// What the stored element size of a fixed-size type must be.
uint32_t NaturalSize(uint8_t type) {
    const TypeCodeInfo* t = FindTypeCode(type);
    return t != nullptr ? t->naturalSize : 0;
}

// Space-padded text loses its padding; a record cleared to zero bytes pads with NULs, which
// are dropped the same way.
std::string TrimRight(std::string s) {
    // The explicit length 2 keeps the NUL in the set; without it the literal would end after the
    // space.
    const size_t e = s.find_last_not_of(std::string(" \0", 2));
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// The host's calendar: a DATE is a day number with day 4 on 1 January 1801 (so day 1 is
// 29 December 1800), a TIME the hundredths of a second since midnight plus one (1 is 00:00:00.00,
// 8640000 is 23:59:59.99). 0 means no date or time.
constexpr int64_t kDayOf1801 = 4;
// 169 years of 365 days make 61685, plus 41 leap days (1804 to 1968 without 1900).
constexpr int64_t kDays1801To1970 = 61726;  // 1 January 1801 to 1 January 1970
constexpr uint32_t kHundredthsPerDay = 8640000;

// The civil date of a count of days since 1 January 1970 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of its counted year.
    // Day 0 of the input becomes 719468: era 4, day 135080 of the era, year 369 of the era, day
    // 306 of that year, which comes out as 1 January 1970.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to land in the era below.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: one per 1460 days, less the skipped one per
    // 36524, plus the one kept at the era's end.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each run of five has 153 days; 10 and 11 are January and
    // February, which belong to the next civil year.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// Day 61730 becomes 0 after both offsets are taken off and prints as 1970-01-01.
Scalar DateValue(uint32_t day) {
    if (day == 0) return {Scalar::kNull, ""};
    int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<int64_t>(day) - kDayOf1801 - kDays1801To1970, &y, &m, &d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return {Scalar::kString, buf};
}

Scalar TimeValue(uint32_t t) {
    if (t == 0) return {Scalar::kNull, ""};
    // A value past the end of a day is no time of day: it stays a number.
    if (t > kHundredthsPerDay) return Number(t);
    // Stored values begin at one, so one is taken off first: 4529679 leaves 4529678, which splits
    // into 12:34:56.78.
    const uint32_t c = t - 1;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", c / 360000, c / 6000 % 60, c / 100 % 60,
                  c % 100);
    return {Scalar::kString, buf};
}

}  // namespace

// Each byte yields exactly one character, so no input fails. The flag changes the result only from
// 0x80 up: 0xE9 is U+00E9 in code page 1252 but U+00DA in 850.
std::string TextToUtf8(const uint8_t* p, size_t n, bool oem) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b < 0x80)
            s += static_cast<char>(b);
        else if (oem)
            PutUtf8(s, kCp850High[b - 0x80]);
        else if (b < 0xA0)
            PutUtf8(s, kCp1252High[b - 0x80]);
        else
            PutUtf8(s, b);
    }
    return s;
}

// Rewrites the names in place and must run only once per definition, since a second pass would
// take the UTF-8 bytes for code page text and garble each non-ASCII character.
void ConvertNames(Definition* d, bool oem) {
    auto convert = [oem](std::string& name) {
        name = TextToUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size(), oem);
    };
    for (FieldDef& f : d->fields) convert(f.name);
    for (KeyDef& k : d->keys) convert(k.name);
    for (MemoDef& m : d->memos) convert(m.name);
}

// Counts code points by passing over the continuation bytes (10xxxxxx), so a two-byte letter
// counts as one.
size_t Utf8Width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Pads with spaces on the left when `right` is set, else on the right. Text that is already wide
// enough is returned whole, never cut.
std::string PadText(const std::string& s, size_t width, bool right) {
    const size_t w = Utf8Width(s);
    if (w >= width) return s;
    return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

// Bytes 01 23 45 with two places give "123.45", and F0 00 05 gives "-0.05". Returns false, leaving
// *out as it was, when a digit half is above 9. With n of 0 nothing is read and the result is
// zero.
bool PackedDecimalText(const uint8_t* p, uint32_t n, uint32_t places, std::string* out) {
    // The high half of the first byte is the sign (0 positive); 2n - 1 digits follow, the most
    // significant first.
    std::string digits;
    // Starts at 1 to pass over the sign half; odd positions are the low half of a byte.
    for (uint32_t nibble = 1; nibble < 2 * n; ++nibble) {
        const uint8_t b = p[nibble / 2];
        const uint8_t d = (nibble % 2) ? (b & 0x0F) : (b >> 4);
        if (d > 9) return false;
        digits += static_cast<char>('0' + d);
    }
    while (digits.size() < places + 1) digits.insert(digits.begin(), '0');
    size_t lead = 0;  // leading zeros of the integer part, keeping one digit
    while (lead + 1 + places < digits.size() && digits[lead] == '0') ++lead;
    digits.erase(0, lead);
    // At least places + 1 digits are present by now, so a digit always stands before the point.
    if (places != 0) digits.insert(digits.size() - places, ".");
    // A zero drops its sign, so no "-0.00" is printed.
    const bool zero = digits.find_first_not_of("0.") == std::string::npos;
    *out = (n != 0 && (p[0] & 0xF0) != 0 && !zero) ? "-" + digits : digits;
    return true;
}

// The first switch guards the second: the loads there read the full width of their type, so an
// element whose size in the definition differs is shown as hex instead.
Scalar DecodeElement(const FieldDef& f, const uint8_t* p, uint32_t n, const ValueForm& form) {
    const uint32_t natural = NaturalSize(f.type);
    switch (f.type) {
        case TYPE_UINT8:
        case TYPE_INT16:
        case TYPE_UINT16:
        case TYPE_DATE:
        case TYPE_TIME:
        case TYPE_INT32:
        case TYPE_UINT32:
        case TYPE_FLOAT32:
        case TYPE_FLOAT64:
            if (n != natural) return {Scalar::kString, Hex(p, n)};
            break;
        default:
            break;
    }
    switch (f.type) {
        case TYPE_UINT8:
            return Number(p[0]);
        case TYPE_INT16:
            return Number(Load<int16_t>(p));
        case TYPE_UINT16:
            return Number(Load<uint16_t>(p));
        case TYPE_DATE:
            return form.isoDates ? DateValue(Load<uint32_t>(p)) : Number(Load<uint32_t>(p));
        case TYPE_TIME:
            return form.isoDates ? TimeValue(Load<uint32_t>(p)) : Number(Load<uint32_t>(p));
        case TYPE_UINT32:
            return Number(Load<uint32_t>(p));
        case TYPE_INT32:
            return Number(Load<int32_t>(p));
        case TYPE_FLOAT32:
            return Real(Load<float>(p));
        case TYPE_FLOAT64:
            return Real(Load<double>(p));
        case TYPE_DECIMAL: {
            // Decimals are strings, so JSON quotes them and keeps every digit and trailing zero.
            Scalar s{Scalar::kString, {}};
            // Digits that do not decode give null in JSON, with the raw bytes in hex kept as the
            // text.
            if (!PackedDecimalText(p, n, f.places, &s.text)) return {Scalar::kNull, Hex(p, n)};
            return s;
        }
        case TYPE_TEXT:
            return {Scalar::kString, TrimRight(TextToUtf8(p, n, form.oem))};
        case TYPE_ZTEXT:
            // The search for the ending zero stops at n, so text that fills the whole field needs
            // no terminator.
            return {Scalar::kString,
                    TextToUtf8(p, strnlen(reinterpret_cast<const char*>(p), n), form.oem)};
        case TYPE_CTEXT: {
            uint32_t len = n ? p[0] : 0;
            // A length byte larger than the field is cut to the bytes that follow it: with n of 5
            // and a length of 9, four are taken.
            if (n && len > n - 1) len = n - 1;
            return {Scalar::kString, TextToUtf8(p + 1, len, form.oem)};
        }
        default:
            // Types the table layer keeps only as overlays, met here in a damaged definition.
            return {Scalar::kString, Hex(p, n)};
    }
}

// Expects UTF-8 and passes bytes from 0x80 up unchanged; only quotes, backslashes and control
// characters are escaped.
std::string JsonString(const std::string& s) {
    std::string o = "\"";
    // Must be unsigned: as a negative char, a byte from 0x80 up would pass the test for control
    // characters below.
    for (const unsigned char c : s) {
        switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    o += buf;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

namespace {

// Compares by subtraction because offset + size could wrap: 0xFFFFFFF0 plus 0x20 is 0x10 in 32
// bits and would seem to fit.
bool Fits(uint32_t offset, uint32_t size, uint32_t length) {
    return offset <= length && size <= length - offset;
}

std::string JsonScalar(const Scalar& s) {
    switch (s.kind) {
        case Scalar::kNumber:
            return s.text;
        case Scalar::kString:
            return JsonString(s.text);
        default:
            return "null";
    }
}

// Declared ahead because JsonElement and JsonField call each other for nested structures.
std::string JsonField(const Definition& d, int index, uint32_t shift, const uint8_t* data,
                      uint32_t length, const ValueForm& form);

// `at` is where this element starts, and `shift` is what its children must add. Child offsets
// count from the start of the record for the first array element: with a step of 20, a child at
// offset 14 is read at 34 in the second element.
std::string JsonElement(const Definition& d, const FieldDef& f, uint32_t at, uint32_t shift,
                        const uint8_t* data, uint32_t length, const ValueForm& form) {
    if (f.type == TYPE_STRUCT) {
        std::string o = "{";
        bool first = true;
        for (int c : f.children) {
            if (d.fields[c].overlays) continue;
            if (!first) o += ",";
            first = false;
            o += JsonString(d.fields[c].name) + ":" + JsonField(d, c, shift, data, length, form);
        }
        return o + "}";
    }
    if (!Fits(at, f.elemSize, length)) return "null";
    return JsonScalar(DecodeElement(f, data + at, f.elemSize, form));
}

// The value of field `index` whose storage is moved by `shift` (an element of an enclosing
// array of structures).
std::string JsonField(const Definition& d, int index, uint32_t shift, const uint8_t* data,
                      uint32_t length, const ValueForm& form) {
    const FieldDef& f = d.fields[index];
    // f.size covers the whole array, so the step is one element's share. A field with no elements
    // skips the division and prints as an empty array.
    const uint32_t step = f.elements ? f.size / f.elements : 0;
    if (f.elements == 1) return JsonElement(d, f, f.offset + shift, shift, data, length, form);
    std::string o = "[";
    for (uint32_t e = 0; e < f.elements; ++e) {
        if (e) o += ",";
        o += JsonElement(d, f, f.offset + shift + e * step, shift + e * step, data, length, form);
    }
    return o + "]";
}

// Goes depth first in definition order and makes one column per array element, numbered from 1,
// with names such as A[2].B. The shift of the enclosing elements is added into the column's
// offset, so reading a value later needs no walk through the parents.
void Flatten(const Definition& d, const std::vector<int>& level, const std::string& prefix,
             uint32_t shift, std::vector<Column>& out) {
    for (int i : level) {
        const FieldDef& f = d.fields[i];
        if (f.overlays) continue;
        const uint32_t step = f.elements ? f.size / f.elements : 0;
        for (uint32_t e = 0; e < f.elements; ++e) {
            std::string name = prefix + f.name;
            if (f.elements > 1) name += "[" + std::to_string(e + 1) + "]";
            if (f.type == TYPE_STRUCT)
                Flatten(d, f.children, name + ".", shift + e * step, out);
            else
                out.push_back({name, i, f.offset + shift + e * step});
        }
    }
}

}  // namespace

std::vector<Column> FlatColumns(const Definition& d) {
    std::vector<Column> out;
    Flatten(d, d.top, "", 0, out);
    return out;
}

// The column must come from FlatColumns on the same definition, as c.field is an index into
// d.fields.
Scalar ColumnValue(const Definition& d, const Column& c, const uint8_t* data, uint32_t length,
                   const ValueForm& form) {
    const FieldDef& f = d.fields[c.field];
    if (!Fits(c.offset, f.elemSize, length)) return {Scalar::kNull, ""};
    return DecodeElement(f, data + c.offset, f.elemSize, form);
}

std::string JsonRecord(const Definition& d, uint32_t recno, const uint8_t* data, uint32_t length,
                       const ValueForm& form) {
    std::string o = "{\"@recno\":" + std::to_string(recno);
    // The record number always comes first, so each field can put a comma before itself.
    for (int i : d.top) {
        if (d.fields[i].overlays) continue;
        o += "," + JsonString(d.fields[i].name) + ":" + JsonField(d, i, 0, data, length, form);
    }
    return o + "}";
}

}  // namespace qvl::tool
