// qvl dump: every data record of a table, decoded from the stored definition, as aligned
// columns, CSV (RFC 4180) or JSON Lines. docs/qvl.md gives the exact mapping of each type.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/record.h"
#include "host/file_decl.h"
#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/memo_values.h"
#include "tools/qvl/salvage.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/terminal.h"
#include "tools/qvl/values.h"

namespace qvl::tool {

namespace {

// Quotes a value only if it holds a comma, a quote, CR or LF, and doubles the quotes inside: a "b"
// becomes "a ""b""". Other values pass unchanged.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

// Turns control bytes such as tabs and line ends into dots, one for one, so that a value stays on
// its line. The unsigned comparison leaves the bytes of multi-byte UTF-8 characters alone, since
// they are all 0x80 or above.
std::string ForScreen(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
    return s;
}

// Room a column takes in the table form: enough for the field's usual values, not more than
// a screenful for long texts (longer values overflow rather than lose characters).
size_t NaturalWidth(const FieldDef& f, const ValueForm& form) {
    switch (f.type) {
        case TYPE_DATE:
            return 10;
        // An ISO time with hundredths, such as 13:45:10.25, takes 11 characters.
        case TYPE_TIME:
            return form.isoDates ? 11 : 10;
        case TYPE_UINT8:
            return 3;
        case TYPE_INT16:
        // Room for the longest 16-bit value, "-32768".
        case TYPE_UINT16:
            return 6;
        case TYPE_FLOAT32:
        case TYPE_FLOAT64:
            return 12;
        // n packed bytes hold 2n - 1 digits beside the sign, and the minus and the point take two
        // more places: 5 bytes give 9 digits and a width of 11.
        case TYPE_DECIMAL:
            return 2 * f.elemSize + 1;
        case TYPE_TEXT:
        case TYPE_ZTEXT:
        case TYPE_CTEXT:
            // A text of 12 bytes gets 12 places and one of 200 gets 30.
            return std::min<size_t>(f.elemSize, 30);
        default:
            return 10;
    }
}

// An explicit choice wins in every format. Without one, the table form shows sizes, which fit a
// column, while CSV and JSON carry the content as Base64.
BlobForm BlobFormOf(const Args& args, bool table) {
    if (args.blobs == "omit") return BlobForm::kOmit;
    if (args.blobs == "base64") return BlobForm::kBase64;
    if (args.blobs == "size") return BlobForm::kSize;
    return table ? BlobForm::kSize : BlobForm::kBase64;
}

// The memos and BLOBs a dump shows, after the fields.
struct MemoColumn {
    // Index into Definition::memos, and equally into the list that ReadMemos returns for a record.
    size_t memo;
    bool blob;
    bool converted;  // a text memo of an OEM table
};

// Keeps the definition's order. kOmit drops the BLOBs only; memos stay whatever the form.
std::vector<MemoColumn> MemoColumns(const Definition& d, BlobForm form, bool oem) {
    std::vector<MemoColumn> out;
    for (size_t i = 0; i < d.memos.size(); ++i) {
        const bool blob = (d.memos[i].flags & MEMO_BLOB) != 0;
        if (blob && form == BlobForm::kOmit) continue;
        // Binary memos keep `converted` false even in an OEM table, so MemoText reads them in the
        // program's set.
        out.push_back({i, blob, oem && (d.memos[i].flags & (MEMO_BINARY | MEMO_BLOB)) == 0});
    }
    return out;
}

std::string MemoText(const MemoColumn& c, const Bytes& content, BlobForm form) {
    // kOmit does not arrive here, because MemoColumns has already left those BLOBs out.
    if (c.blob) return form == BlobForm::kSize ? std::to_string(content.size()) : Base64(content);
    return TextToUtf8(content.data(), content.size(), c.converted);
}

// What the key range of a skipped page held of the table's data records, in record numbers
// ("records 120 to 204 of PEOPLE", "records up to 10 of PEOPLE"); empty when it held none.
std::string LostRecords(const KeyRange& range, uint32_t table, const std::string& name) {
    // All data records of the table have keys that begin with these bytes, so they form one
    // unbroken run in key order.
    const Bytes data = TablePrefix(table, tables::kKindData);
    auto compare = [](const Bytes& a, const Bytes& b) {
        return CompareKeys(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                           static_cast<uint32_t>(b.size()));
    };
    Bytes end = data;
    ++end.back();  // the first key after the table's data records
    // The page held keys from range.first up to but not including range.next, and an empty next
    // means no upper bound. No overlap with the table's run of data keys means nothing was lost.
    if (compare(range.first, end) >= 0 || (!range.next.empty() && compare(range.next, data) <= 0))
        return std::string();
    // A bound gives a record number only if it is a complete data key of this very table. A bound
    // that belongs to another table or kind leaves that side of the range open.
    auto recno = [&](const Bytes& k) {
        return k.size() == tables::kDataKeyLength &&
               std::equal(data.begin(), data.end(), k.begin());
    };
    const bool low = recno(range.first), high = !range.next.empty() && recno(range.next);
    // The record number is stored big-endian after the 5-byte prefix.
    const uint32_t first = low ? BE32(range.first.data() + 5) : 0;
    const uint32_t next = high ? BE32(range.next.data() + 5) : 0;
    // The upper bound is exclusive: a next key for record 205 gives "to 204". The test for 0 keeps
    // the unsigned subtraction from wrapping round.
    const std::string last = std::to_string(next != 0 ? next - 1 : 0);
    std::string which = "records";
    // With neither bound known the text stays "records of PEOPLE", without numbers.
    if (low && high)
        which += " " + std::to_string(first) + " to " + last;
    else if (high)
        which += " up to " + last;
    else if (low)
        which += " from " + std::to_string(first) + " on";
    return which + " of " + name;
}

// Keeps a badly damaged file from flooding stderr: with 25 skipped pages, 20 are listed and a last
// line counts the other 5.
constexpr uint32_t kSkippedShown = 20;

// What a salvage skipped, on stderr, with the data records of the table that a skipped page
// held where an index page says which (table 0: none known).
void ReportSkipped(const PageAreaScan& scan, uint32_t table, const std::string& name) {
    const std::vector<SkippedPage>& skipped = scan.Skipped();
    for (size_t i = 0; i < skipped.size() && i < kSkippedShown; ++i) {
        std::string text = "salvage: page " + std::to_string(skipped[i].page) +
                           " could not be read (site " + std::to_string(skipped[i].site) +
                           "), skipped";
        // Null when the scan found no key range for the page; then nothing can be said about which
        // records it held.
        const KeyRange* range = scan.RangeOf(skipped[i].page);
        const std::string lost = range && table != 0 ? LostRecords(*range, table, name) : "";
        if (!lost.empty())
            text += "; it held " + lost + " (those that exist are missing)";
        else if (range == nullptr)
            text += "; the records it held, if any, are missing";
        else
            text += "; it held none of the table's records";
        Complain(text);
    }
    if (skipped.size() > kSkippedShown)
        Complain("salvage: " + std::to_string(skipped.size() - kSkippedShown) +
                 " more pages skipped");
    if (scan.Repeated() != 0)
        Complain("salvage: " + std::to_string(scan.Repeated()) +
                 " records found in two pages were written once");
}

// Compares without regard to case. An empty name never matches, so a key without an external name
// cannot be picked through that field.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Settles in turn the source of the records, the definition, the optional key order and the column
// layout, then passes each record to `emit`. Nothing goes to stdout until the checks on table,
// definition and key are over, so these failures leave no partial output.
int RunDump(const Args& args) {
    Operand op;
    // A bare file name addresses the table UNNAMED, as it does for a program.
    const OpenStatus opened =
        OpenOperand(args, "dump takes one FILE\\!TABLE (qvl dump --help)", &op, "UNNAMED");
    if (opened == OpenStatus::kEmpty) {
        Complain(op.target.file + ": no table " + op.target.table +
                 " (an empty file, no tables yet)");
        return kExitFailed;
    }
    // Salvaging a file whose header is damaged: its pages are looked for all over the file.
    if (opened == OpenStatus::kHeaderDamaged && args.salvage) {
        // May still come back empty, which the test after this chain catches.
        op.snapshot = Snapshot::OpenUnchecked(op.target.file, op.owner);
        if (op.snapshot)
            Complain(
                "salvage: the header is damaged; every position of the file is tried, so "
                "stale copies of pages may be read as well");
    } else if (opened != OpenStatus::kOpen) {
        return kExitUnreadable;
    }
    if (!op.snapshot) return kExitUnreadable;
    Snapshot& s = *op.snapshot;
    const std::string& file = op.target.file;

    // Where the records come from: the tree, or (salvaging) the readable leaves of the file.
    std::unique_ptr<PageAreaScan> scan;
    // Gives the tree and the salvage scan the same shape, so that the records and their memos are
    // read by the same code from either. The lambdas refer to `scan` and `s`, which both live to
    // the end of this function.
    RecordSource forEach;
    // A salvage leaves `expected` at 0, as it takes no record count from the table.
    uint32_t number = 0, expected = 0;
    bool oem = false;
    Definition d;
    if (args.salvage) {
        scan = std::make_unique<PageAreaScan>(s);
        scan->Run();
        const bool found = scan->FindTable(op.target.table, &number);
        // Reported before the test for a missing table, because a skipped page may be the reason
        // why the table was not found.
        ReportSkipped(*scan, found ? number : 0, op.target.table);
        if (!found) {
            Complain(file + ": no table " + op.target.table + " in the readable pages");
            return kExitFailed;
        }
        oem = scan->Oem(number);
        d = tables::ParseDefinition(scan->DefinitionBlocks(number));
        forEach = [&](const Bytes& prefix, const std::function<bool(const Rec&)>& f) {
            scan->ForEach(prefix, f);
        };
    } else {
        TableInfo t;
        if (!FindTable(s, op.target.table, &t)) {
            Complain(file + ": no table " + op.target.table);
            return kExitFailed;
        }
        number = t.number;
        oem = t.oem;
        expected = t.dataCount;
        d = ReadDefinition(s, t.number);
        forEach = [&](const Bytes& prefix, const std::function<bool(const Rec&)>& f) {
            s.ForEach(prefix, f);
        };
    }
    // Without a sound definition the fields cannot be placed in the record image, so no record is
    // decoded.
    if (!d.problems.empty()) {
        Complain(file + ": the definition of " + op.target.table +
                 " is damaged: " + d.problems.front());
        return kExitFailed;
    }
    // Done before the key lookup and the column names, so that both work with UTF-8 names.
    ConvertNames(&d, oem);
    // A key order: the entries of that key, each naming its record.
    int keyIndex = -1;
    if (!args.key.empty()) {
        if (args.salvage) {
            Complain("--key walks the key's entries through the tree; --salvage reads without it");
            return kExitUnreadable;
        }
        // Either the name or the external name will do, and the first key that fits is taken.
        for (size_t k = 0; k < d.keys.size() && keyIndex < 0; ++k)
            if (SameName(d.keys[k].name, args.key) || SameName(d.keys[k].extName, args.key))
                keyIndex = static_cast<int>(k);
        // The index becomes the kind byte of the key's prefix below, so one above the highest key
        // kind would address entries that are not a key's.
        if (keyIndex < 0 || keyIndex > tables::kHighestKeyKind) {
            Complain(file + ": table " + op.target.table + " has no key " + args.key);
            return kExitFailed;
        }
        // Its entries are not in the file, so a walk would end with an empty dump that looks like
        // an empty table.
        if (d.keys[keyIndex].attributes & 0x40) {
            Complain(file + ": key " + args.key +
                     " is a dynamic index, which lives only in a program's memory");
            return kExitFailed;
        }
    }
    const std::vector<Column> cols = FlatColumns(d);
    const bool csv = args.format == "csv", json = args.format == "jsonl";
    const BlobForm blobForm = BlobFormOf(args, !csv && !json);
    const std::vector<MemoColumn> memoCols = MemoColumns(d, blobForm, oem);
    auto memoName = [&](const MemoColumn& c) { return d.memos[c.memo].name; };
    // A BLOB shown as its size is a number: aligned right, 10 places wide at least, and written
    // without quotes in JSON.
    auto memoNumeric = [&](const MemoColumn& c) { return c.blob && blobForm == BlobForm::kSize; };
    const char* eol = csv ? "\r\n" : "\n";
    ValueForm form;
    form.oem = oem;
    // Dates and times are in ISO form in the table and JSON forms unless --raw is given; CSV keeps
    // the stored numbers.
    form.isoDates = !args.raw && !csv;

    std::vector<size_t> widths;
    // Widths are laid out as record number, then fields, then memos: field i is at i + 1 and memo
    // i at 1 + cols.size() + i. The 6 is the length of "@recno".
    widths.push_back(std::max<size_t>(6, std::to_string(NumberCounter(s.Header())).size()));
    for (const Column& c : cols)
        widths.push_back(std::max(Utf8Width(c.name), NaturalWidth(d.fields[c.field], form)));
    for (const MemoColumn& c : memoCols)
        widths.push_back(std::max<size_t>(Utf8Width(memoName(c)), memoNumeric(c) ? 10 : 30));
    auto numeric = [&](const Column& c) {
        const uint8_t type = d.fields[c.field].type;
        return type != TYPE_TEXT && type != TYPE_ZTEXT && type != TYPE_CTEXT;
    };
    // JSON Lines gets no heading, since each object carries its own names.
    if (csv) {
        std::string line = "@recno";
        for (const Column& c : cols) line += "," + CsvField(c.name);
        for (const MemoColumn& c : memoCols) line += "," + CsvField(memoName(c));
        Out(line + eol);
    } else if (!json) {
        std::string line = PadText("@recno", widths[0], true), rule(widths[0], '-');
        for (size_t i = 0; i < cols.size(); ++i) {
            line += "  " + PadText(cols[i].name, widths[i + 1], numeric(cols[i]));
            rule += "  " + std::string(widths[i + 1], '-');
        }
        for (size_t i = 0; i < memoCols.size(); ++i) {
            const size_t w = widths[1 + cols.size() + i];
            line += "  " + PadText(memoName(memoCols[i]), w, memoNumeric(memoCols[i]));
            rule += "  " + std::string(w, '-');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        Out(line + eol + rule + eol);
    }

    RecordProgress progress("", expected);
    uint64_t done = 0;
    // Returning false ends the walk and true goes on to the next record. Both the tree walk and
    // the key walk use this.
    const auto emit = [&](const Rec& r) {
        // Tested before anything is written, so a limit of 0 writes no records; a negative limit
        // means no limit.
        if (args.limit >= 0 && done >= static_cast<uint64_t>(args.limit)) return false;
        // A key of another length has no record number at the place read next, so it is passed
        // over.
        if (r.keyLength != tables::kDataKeyLength) return true;
        const uint32_t recno = BE32(r.Key() + 5);
        // Memos are stored apart from the record and are looked up by its number through the same
        // source. The lookup is skipped when no memo column is shown.
        const std::vector<Bytes> memos =
            memoCols.empty() ? std::vector<Bytes>() : ReadMemos(forEach, number, recno, d);
        std::string line;
        if (json) {
            line = JsonRecord(d, recno, r.Data(), r.DataLength(), form);
            // The object is never empty, as "@recno" comes first, so a comma can follow directly
            // once the brace is gone.
            line.pop_back();  // the closing brace: the memos follow the fields
            for (const MemoColumn& c : memoCols) {
                const std::string text = MemoText(c, memos[c.memo], blobForm);
                line += "," + JsonString(memoName(c)) + ":" +
                        (memoNumeric(c) ? text : JsonString(text));
            }
            line += "}";
        } else if (csv) {
            line = std::to_string(recno);
            for (const Column& c : cols)
                line += "," + CsvField(ColumnValue(d, c, r.Data(), r.DataLength(), form).text);
            for (const MemoColumn& c : memoCols)
                line += "," + CsvField(MemoText(c, memos[c.memo], blobForm));
        } else {
            line = PadText(std::to_string(recno), widths[0], true);
            for (size_t i = 0; i < cols.size(); ++i) {
                const Scalar v = ColumnValue(d, cols[i], r.Data(), r.DataLength(), form);
                // Control bytes are replaced before padding, so that the width is measured on what
                // is really shown.
                line += "  " + PadText(ForScreen(v.text), widths[i + 1], numeric(cols[i]));
            }
            for (size_t i = 0; i < memoCols.size(); ++i) {
                const MemoColumn& c = memoCols[i];
                line += "  " + PadText(ForScreen(MemoText(c, memos[c.memo], blobForm)),
                                       widths[1 + cols.size() + i], memoNumeric(c));
            }
            // No trailing blanks at the end of a line of the table form.
            line.erase(line.find_last_not_of(' ') + 1);
        }
        // Counts the records written, for the progress display, the limit and the closing line of
        // a salvage.
        progress.Step(++done);
        // A failed write ends the dump: the rest could not reach its destination either.
        return Out(line + eol);
    };
    if (keyIndex < 0) {
        forEach(TablePrefix(number, tables::kKindData), emit);
    } else {
        // Reads the tree directly: --key together with --salvage was refused above, so the
        // snapshot is the source here.
        s.ForEach(TablePrefix(number, static_cast<uint8_t>(keyIndex)), [&](const Rec& e) {
            // An entry ends in the 4 bytes of its record number; a shorter one cannot name a
            // record.
            if (e.bytes.size() < tables::kTablePrefix + 4) return true;
            Bytes key = TablePrefix(number, tables::kKindData);
            // Those 4 bytes are copied as they stand, because a data key ends in the same
            // big-endian form. Prefix plus number is the full key that FindExact looks for.
            key.insert(key.end(), e.bytes.end() - 4, e.bytes.end());
            const std::optional<Rec> r = s.FindExact(key);
            // An entry whose record is gone is passed over, as a program's walk passes it.
            return r ? emit(*r) : true;
        });
    }
    // Left out after a failed write, when the count would include records that never arrived.
    if (scan && OutputOk())
        Complain("salvage: " + std::to_string(done) + " records written from " +
                 std::to_string(scan->LeavesRead()) + " readable leaf pages");
    // A salvage that skipped pages, or that had to try the whole file, ends with kExitFailed even
    // though it wrote records, so a script can tell that the dump may lack records or hold stale
    // ones.
    return scan && (!scan->Skipped().empty() || scan->ScannedWholeFile()) ? kExitFailed : kExitOk;
}

}  // namespace qvl::tool
