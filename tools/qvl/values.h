// Field values of a data record, decoded from the stored definition, and the text conversion
// from the file's character set to UTF-8.
//
// Text in a table whose collation record carries the OEM flag is in the OEM set (code page
// 850); any other text is in the program's set (code page 1252). Both convert to UTF-8 without
// loss: the few 1252 bytes without a character keep their code point (U+0081 and so on).
//
// Thread-safety: functions of their arguments only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qvl/stored_table.h"

namespace qvl::tool {

std::string TextToUtf8(const uint8_t* p, size_t n, bool oem);

// How values are written: the table's character set, and whether DATE and TIME fields are
// shown as ISO 8601 dates (2025-06-30) and times (13:45:10.25) or as their stored numbers. No
// date (0) is a null in the ISO form.
struct ValueForm {
    bool oem = false;
    bool isoDates = false;
};

// The names of the definition's fields, keys and memos converted to UTF-8 as text values are.
void ConvertNames(Definition* d, bool oem);

// Characters on the screen of a UTF-8 text (continuation bytes take no room).
size_t Utf8Width(const std::string& s);
// The text padded with blanks to `width` characters, on the left when `right` (aligned right).
std::string PadText(const std::string& s, size_t width, bool right);

// One decoded scalar. `text` is the number as written in every output format, or the UTF-8
// text of a string; a null (a value that has no number, such as a NaN, an invalid packed
// decimal or bytes beyond a short record) carries what the table and CSV forms show.
struct Scalar {
    enum Kind { kNumber, kString, kNull } kind = kNull;
    std::string text;
};

// Decodes one element of a field that is not a structure. REQUIRES: p points at elemSize
// bytes.
Scalar DecodeElement(const FieldDef& f, const uint8_t* p, uint32_t elemSize, const ValueForm& form);

// A packed decimal of n bytes with the given places as text ("-12.30"); false when a digit is
// not 0..9.
bool PackedDecimalText(const uint8_t* p, uint32_t n, uint32_t places, std::string* out);

// The leaf columns of the flat forms (table, CSV): every non-overlaying field that is not a
// structure, with structures spelled "OUTER.INNER" and array elements "NAME[1]" (from 1).
struct Column {
    std::string name;
    int field;        // index into Definition::fields
    uint32_t offset;  // of this element in the record image
};
std::vector<Column> FlatColumns(const Definition& d);

// The JSON object of one record: "@recno" first, then each non-overlaying field.
std::string JsonRecord(const Definition& d, uint32_t recno, const uint8_t* data, uint32_t length,
                       const ValueForm& form);

// A string as a JSON string literal.
std::string JsonString(const std::string& utf8);

// The scalar of a column in a record; a null when the record is too short for it.
Scalar ColumnValue(const Definition& d, const Column& c, const uint8_t* data, uint32_t length,
                   const ValueForm& form);

}  // namespace qvl::tool
