/*
 * Turns an opened file into checked plans, a plan into flat uniquely named columns, and stored
 * records into callbacks that an export writes out. OpenExportSource comes first: it fills the
 * plans whose definitions OutColumns flattens, and KeyColumns then maps keys onto those same
 * columns. ForEachExportRow walks the records and hands over raw images, which the column offsets
 * index. The naming state sits in the caller's NameSet, so names stay apart only within one such
 * object. For output files the order is ExportTargetFree, ExportTempName, writing and closing,
 * then PlaceExport.
 */
#include "tools/qvl/export_plan.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "engine/corruption.h"
#include "host/file_decl.h"
#include "tables/record_kinds.h"
#include "tools/qvl/values.h"

namespace qvl::tool {

namespace {

namespace fs = std::filesystem;

std::string Folded(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

uint32_t NaturalSize(uint8_t type) {
    const TypeCodeInfo* t = FindTypeCode(type);
    return t != nullptr ? t->naturalSize : 0;
}

// Walks the field tree depth first, so columns come out in declaration order with a structure's
// members in its place. Field offsets count from the start of the record for first elements;
// `shift` adds only the distance to later elements of enclosing arrays. With a 20-byte structure
// of 2 elements, the step is 10, and a member at offset 4 gives columns at 4 and 14.
void Flatten(const Definition& d, const std::vector<int>& level, const std::string& prefix,
             uint32_t shift, NameSet& names, std::vector<OutColumn>& out) {
    for (const int i : level) {
        const FieldDef& f = d.fields[i];
        if (f.overlays) continue;
        // Zero elements would divide by zero; the loop below then runs no times and the field
        // gives no column.
        const uint32_t step = f.elements ? f.size / f.elements : 0;
        for (uint32_t e = 0; e < f.elements; ++e) {
            std::string name = prefix + BareName(f.name);
            if (f.elements > 1) name += "_" + std::to_string(e + 1);
            const uint32_t at = shift + e * step;
            if (f.type == TYPE_STRUCT) {
                Flatten(d, f.children, name + "_", at, names, out);
                continue;
            }
            out.push_back({names.Take(name, "field"), i, f.offset + at, false});
            if (f.type == TYPE_DATE || f.type == TYPE_TIME)
                out.push_back({names.Take(name + "_iso", "field_iso"), i, f.offset + at, true});
        }
    }
}

}  // namespace

std::string QuotedName(const std::string& name) {
    std::string o = "\"";
    for (const char c : name) {
        if (c == '"') o += '"';
        // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from passing for
        // control characters.
        o += static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    }
    return o + "\"";
}

std::string NameSet::Fit(std::string name, size_t room) const {
    if (maxBytes_ == 0 || name.size() <= room) return name;
    // name[cut] is the first byte dropped, and it exists because the name is longer than `room`.
    // If it continues a sequence, the cut moves back to that sequence's lead byte: three ASCII
    // letters and a two-byte character with room 4 leave just the three letters.
    size_t cut = room;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

std::string NameSet::Take(std::string name, const char* fallback) {
    if (name.empty()) name = fallback;
    if (!reserved_.empty() && Folded(name).rfind(reserved_, 0) == 0) name = "q_" + name;
    std::string candidate = Fit(name, maxBytes_);
    // The insert is both the test and the claim: a folded name already in the set makes it fail
    // and the next number is tried. Each try cuts the original name afresh, so the suffix fits the
    // limit: with 63 bytes, "_2" leaves 61 for the name. NAME and then Name give NAME and Name_2.
    for (int n = 2; !taken_.insert(Folded(candidate)).second; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        candidate = Fit(name, maxBytes_ > suffix.size() ? maxBytes_ - suffix.size() : 0) + suffix;
    }
    return candidate;
}

std::string BareName(const std::string& name) {
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool IsTextType(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT;
}

bool IsIntegerType(uint8_t type) {
    switch (type) {
        case TYPE_UINT8:
        case TYPE_INT16:
        case TYPE_UINT16:
        // Dates and times count as integers because their plain column carries the stored number;
        // the ISO form is a separate column.
        case TYPE_DATE:
        case TYPE_TIME:
        case TYPE_INT32:
        case TYPE_UINT32:
            return true;
        default:
            return false;
    }
}

bool HasNaturalSize(const FieldDef& f) {
    // A type without an entry has natural size 0, so it matches only an element size of 0.
    return f.elemSize == NaturalSize(f.type);
}

std::vector<OutColumn> OutColumns(const Definition& d, NameSet& names) {
    std::vector<OutColumn> cols;
    Flatten(d, d.top, "", 0, names, cols);
    return cols;
}

// Climbs the parent links, starting with the field itself; a negative parent marks the top level
// and ends the walk.
bool FieldWithin(const Definition& d, int field, int ancestor) {
    for (int f = field; f >= 0; f = d.fields[f].parent)
        if (f == ancestor) return true;
    return false;
}

// The result points into `cols`, which must outlive it and must not grow or be reordered
// meanwhile. ISO columns are passed over, since they repeat a value the key already covers.
std::vector<KeyColumn> KeyColumns(const Definition& d, const KeyDef& k,
                                  const std::vector<OutColumn>& cols) {
    std::vector<KeyColumn> out;
    for (const KeyComponentDef& kc : k.components) {
        // One bad component drops the whole key, as an index on the remaining ones would be a
        // different key.
        if (kc.field >= d.fields.size()) return {};
        for (const OutColumn& c : cols)
            if (!c.iso && FieldWithin(d, c.field, static_cast<int>(kc.field)))
                out.push_back({&c, kc.descending != 0});
    }
    return out;
}

bool KeyIsStored(const KeyDef& k) {
    return (k.attributes & 0x40) == 0;  // a dynamic index lives in a program's memory only
}

std::string IndexBaseName(const std::string& table, const KeyDef& k) {
    return table + "_" + BareName(k.name.empty() ? k.extName : k.name);
}

std::string TableNameUtf8(const TableInfo& t) {
    return TextToUtf8(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size(), t.oem);
}

bool MemoIsBinary(const MemoDef& m) {
    return (m.flags & (MEMO_BINARY | MEMO_BLOB)) != 0;
}

bool OpenExportSource(const Args& args, ExportSource* out, int* status) {
    Args file = args;
    // Works on a copy, so the caller's arguments keep their operands.
    file.operands.resize(1);
    Operand& op = out->op;
    const OpenStatus opened = OpenOperand(file, "export takes one FILE", &op);
    if (opened == OpenStatus::kEmpty) {
        Complain(op.target.file + ": an empty file, no tables to export");
        *status = kExitFailed;
        return false;
    }
    if (opened != OpenStatus::kOpen) {
        *status = kExitUnreadable;
        return false;
    }
    Snapshot& s = *op.snapshot;
    const std::string& source = op.target.file;
    try {
        std::vector<ExportPlan>& plans = out->plans;
        if (args.tables.empty() && op.target.table.empty()) {
            for (const TableInfo& t : ListTables(s)) plans.push_back({t, {}});
        } else {
            std::vector<std::string> wanted = args.tables;
            if (!op.target.table.empty()) wanted.push_back(op.target.table);
            // A copy of each name, since it is put in upper case for the lookup; only ASCII
            // letters change.
            for (std::string name : wanted) {
                for (char& c : name)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                ExportPlan p;
                if (!FindTable(s, name, &p.info)) {
                    Complain(source + ": no table " + name);
                    *status = kExitFailed;
                    return false;
                }
                bool again = false;
                // Compared by table number, so a table named twice, say as cus and CUS, is
                // exported once, at its first place.
                for (const ExportPlan& q : plans) again = again || q.info.number == p.info.number;
                if (!again) plans.push_back(p);
            }
        }
        // All definitions are read before success is returned, so a damaged last table stops the
        // export before its first row.
        for (ExportPlan& p : plans) {
            p.d = ReadDefinition(s, p.info.number);
            if (!p.d.problems.empty()) {
                Complain(source + ": the definition of " + p.info.name +
                         " is damaged: " + p.d.problems.front());
                *status = kExitUnreadable;
                return false;
            }
            ConvertNames(&p.d, p.info.oem);
            out->records += p.info.dataCount;
        }
    } catch (const CorruptionError& c) {
        *status = ExportDamaged(source, c.site, "nothing was exported");
        return false;
    }
    return true;
}

void ForEachExportRow(Snapshot& s, const ExportPlan& p, const ExportRow& f) {
    const RecordSource records = [&](const Bytes& prefix,
                                     const std::function<bool(const Rec&)>& g) {
        s.ForEach(prefix, g);
    };
    // Passed for tables without memos, which saves a memo lookup per record.
    const std::vector<Bytes> none;
    s.ForEach(TablePrefix(p.info.number, tables::kKindData), [&](const Rec& r) {
        // Returning true goes on to the next entry; a key of another length is not taken for a
        // data record.
        if (r.keyLength != tables::kDataKeyLength) return true;
        // The record number is big-endian at key bytes 5 to 8, so byte order of keys is numeric
        // order: 00 00 01 02 is 258.
        const uint32_t recno = BE32(r.Key() + 5);
        if (p.d.memos.empty()) return f(recno, r, none);
        // The memo vector is a temporary that lives only until f returns; f must copy what it
        // wants to keep.
        return f(recno, r, ReadMemos(records, p.info.number, recno, p.d));
    });
}

int ExportDamaged(const std::string& source, uint32_t site, const char* leftBehind) {
    Complain(source + ": possible data corruption in the file (site " + std::to_string(site) +
             "); " + leftBehind + "; qvl check shows what is damaged");
    return kExitUnreadable;
}

bool ExportTargetFree(const std::string& out, bool replace) {
    std::error_code ec;
    // Follows symbolic links, so a link to a directory is refused like the directory.
    const fs::file_status st = fs::status(out, ec);
    if (fs::is_directory(st)) {
        Complain(out + ": is a directory, not a file to write");
        return false;
    }
    // The finished file takes the name by a rename: never over a device, a pipe or a socket.
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        Complain(out + ": not a regular file (a device, a pipe or a socket); write to a file");
        return false;
    }
    if (fs::exists(st) && !replace) {
        Complain(out + ": already exists (--replace overwrites it)");
        return false;
    }
    return true;
}

std::string ExportTempName(const std::string& out) {
    const fs::path o(out);
    // Staying in OUT's directory keeps both names on one file system, which the rename and the
    // hard link in PlaceExport need. A bare file name has no parent path, hence ".".
    const fs::path dir = o.has_parent_path() ? o.parent_path() : fs::path(".");
    static unsigned serial = 0;
    // The clock value separates runs, the serial separates names within a run.
    const auto salt = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        const fs::path p = dir / ("." + o.filename().string() + ".qvl-" + std::to_string(salt) +
                                  "-" + std::to_string(serial++));
        std::error_code ec;
        // Looks at the link itself, so a dangling symbolic link also counts as a taken name. The
        // name is only found here, not created.
        if (!fs::exists(fs::symlink_status(p, ec))) return p.string();
    }
}

bool PlaceExport(const std::string& temp, const std::string& out, bool replace,
                 std::string* error) {
    std::error_code ec;
    if (replace) {
        fs::rename(temp, out, ec);
        if (ec) *error = ec.message();
        return !ec;
    }
    // A hard link fails on an existing name, where a rename would overwrite it.
    fs::create_hard_link(temp, out, ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    // OUT is already complete under its own name, so a failure to remove the temporary one does
    // not fail the export.
    fs::remove(temp, ec);
    return true;
}

}  // namespace qvl::tool
