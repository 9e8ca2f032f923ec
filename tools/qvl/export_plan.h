// What every export shares, whatever it writes to: the tables to export (all of a file's, or
// those named, each with its parsed definition), the flat columns of a table with names that
// are unique within it, and quoting names as SQL identifiers.
//
// A column per field element: the field's prefix is left out (CUS:NAME is NAME), array elements
// are NAME_1, NAME_2, ..., structure members GROUP_FIELD; overlaying fields are left out; a DATE
// or TIME has a second column NAME_iso for its ISO 8601 form.
//
// Thread-safety: functions of their arguments only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/qvl/cli.h"
#include "tools/qvl/memo_values.h"
#include "tools/qvl/stored_table.h"

namespace qvl::tool {

// A name as an SQL identifier: in double quotes, a quote inside doubled. Control characters
// become '_' so that a name never breaks a line of the schema.
std::string QuotedName(const std::string& name);

// Names that compare alike without regard to case kept apart by a suffix _2, _3, ... Names
// beginning with `reserved` (in any case) get the prefix q_. A name longer than `maxBytes` is
// cut at a character boundary first, so that the database never cuts it itself (0: no limit).
class NameSet {
  public:
    explicit NameSet(std::string reserved = std::string(), size_t maxBytes = 0)
        : reserved_(std::move(reserved)), maxBytes_(maxBytes) {}
    std::string Take(std::string name, const char* fallback);

  private:
    std::string Fit(std::string name, size_t room) const;
    std::string reserved_;
    size_t maxBytes_;
    std::set<std::string> taken_;
};

// A field, key or memo name without its prefix: CUS:NAME is NAME.
std::string BareName(const std::string& name);

bool IsTextType(uint8_t type);
bool IsIntegerType(uint8_t type);
// True when the field's element has the stored size of its fixed-size type (else its values
// are shown in hex).
bool HasNaturalSize(const FieldDef& f);

struct OutColumn {
    std::string name;  // unique within the table
    int field;         // index into Definition::fields
    uint32_t offset;   // of this element in the record image
    bool iso;          // the ISO 8601 form of a DATE or TIME
};
std::vector<OutColumn> OutColumns(const Definition& d, NameSet& names);

// True when `field` is `ancestor` or lies inside it.
bool FieldWithin(const Definition& d, int field, int ancestor);

// The columns of a key's components in order (an array or structure component gives all its
// columns); empty when a component names no field.
struct KeyColumn {
    const OutColumn* column;
    bool descending;
};
std::vector<KeyColumn> KeyColumns(const Definition& d, const KeyDef& k,
                                  const std::vector<OutColumn>& cols);

// True when the key has stored entries (a dynamic index has none).
bool KeyIsStored(const KeyDef& k);

// The index name of a key: TABLE_KEY (the key's name without its prefix).
std::string IndexBaseName(const std::string& table, const KeyDef& k);

// The table's name converted to UTF-8 as its text is.
std::string TableNameUtf8(const TableInfo& t);

// Memos follow the fields: text memos as text, binary memos and BLOBs as bytes.
bool MemoIsBinary(const MemoDef& m);

struct ExportPlan {
    TableInfo info;
    Definition d;
};

// The source of an export: the file of the first operand opened, and the tables to export
// (every table of the file, or those named by --table and by the operand's table part), each
// checked before anything is written. False (said on stderr, *status set) when the file cannot
// be read, is empty, or a table is not there or its definition does not parse.
struct ExportSource {
    Operand op;
    std::vector<ExportPlan> plans;
    uint64_t records = 0;  // the sum of the tables' record counts, for the progress line
};
bool OpenExportSource(const Args& args, ExportSource* out, int* status);

// Calls f for each data record of the table in record-number order, with the content of each
// of its memos (see memo_values.h), until f returns false. Raises CorruptionError on damage.
using ExportRow =
    std::function<bool(uint32_t recno, const Rec& record, const std::vector<Bytes>& memos)>;
void ForEachExportRow(Snapshot& s, const ExportPlan& p, const ExportRow& f);

// The export's message for damage met on the way; returns the exit status 2.
int ExportDamaged(const std::string& source, uint32_t site, const char* leftBehind);

// Output files are written under a temporary name next to OUT and given their name when
// complete, so OUT is either the whole export or untouched.
// False (said) when OUT is a directory, or exists and `replace` is not given.
bool ExportTargetFree(const std::string& out, bool replace);
// A name next to OUT that nothing has.
std::string ExportTempName(const std::string& out);
// Gives the finished temporary file its name. Without `replace` an OUT that appeared
// meanwhile is not overwritten. False with *error when it cannot be done (temp then remains).
bool PlaceExport(const std::string& temp, const std::string& out, bool replace, std::string* error);

}  // namespace qvl::tool
