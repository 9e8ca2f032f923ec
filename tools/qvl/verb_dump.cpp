// qvl dump: every data record of a table, decoded from the stored definition, as aligned
// columns, CSV (RFC 4180) or JSON Lines. docs/qvl.md gives the exact mapping of each type.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "host/file_decl.h"
#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/terminal.h"
#include "tools/qvl/values.h"

namespace qvl::tool {

namespace {

void Out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

// Characters on the screen of a UTF-8 text (continuation bytes take no room).
size_t Width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string ForScreen(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
    return s;
}

// Room a column takes in the table form: enough for the field's usual values, not more than
// a screenful for long texts (longer values overflow rather than lose characters).
size_t NaturalWidth(const FieldDef& f) {
    switch (f.type) {
        case TYPE_UINT8:
            return 3;
        case TYPE_INT16:
        case TYPE_UINT16:
            return 6;
        case TYPE_FLOAT32:
        case TYPE_FLOAT64:
            return 12;
        case TYPE_DECIMAL:
            return 2 * f.elemSize + 1;
        case TYPE_TEXT:
        case TYPE_ZTEXT:
        case TYPE_CTEXT:
            return std::min<size_t>(f.elemSize, 30);
        default:
            return 10;
    }
}

std::string Pad(const std::string& s, size_t width, bool right) {
    const size_t w = Width(s);
    if (w >= width) return s;
    return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

class Progress {
  public:
    explicit Progress(uint32_t total) : total_(total), on_(StderrIsTerminal()) {}
    void Step(uint64_t done) {
        if (!on_ || done % 256 != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        std::fprintf(stderr, "\r%llu of %u records", static_cast<unsigned long long>(done), total_);
        std::fflush(stderr);
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", 40, "");
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

  private:
    uint32_t total_;
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

int RunDump(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    // A bare file name addresses the table UNNAMED, as it does for a program.
    if (!OpenOperand(args, "dump takes one FILE\\!TABLE (qvl dump --help)", &target, &s, "UNNAMED"))
        return kExitUnreadable;
    TableInfo t;
    if (!FindTable(*s, target.table, &t)) {
        Complain(target.file + ": no table " + target.table);
        return kExitFailed;
    }
    const Definition d = ReadDefinition(*s, t.number);
    if (!d.problems.empty()) {
        Complain(target.file + ": the definition of " + t.name +
                 " is damaged: " + d.problems.front());
        return kExitFailed;
    }
    const std::vector<Column> cols = FlatColumns(d);
    const bool csv = args.format == "csv", json = args.format == "jsonl";
    const char* eol = csv ? "\r\n" : "\n";

    std::vector<size_t> widths;
    widths.push_back(std::max<size_t>(6, std::to_string(NumberCounter(s->Header())).size()));
    for (const Column& c : cols)
        widths.push_back(std::max(Width(c.name), NaturalWidth(d.fields[c.field])));
    auto numeric = [&](const Column& c) {
        const uint8_t type = d.fields[c.field].type;
        return type != TYPE_TEXT && type != TYPE_ZTEXT && type != TYPE_CTEXT;
    };
    if (csv) {
        std::string line = "@recno";
        for (const Column& c : cols) line += "," + CsvField(c.name);
        Out(line + eol);
    } else if (!json) {
        std::string line = Pad("@recno", widths[0], true), rule(widths[0], '-');
        for (size_t i = 0; i < cols.size(); ++i) {
            line += "  " + Pad(cols[i].name, widths[i + 1], numeric(cols[i]));
            rule += "  " + std::string(widths[i + 1], '-');
        }
        Out(line + eol + rule + eol);
    }

    Progress progress(t.dataCount);
    uint64_t done = 0;
    const bool oem = t.oem;
    s->ForEach(TablePrefix(t.number, tables::kKindData), [&](const Rec& r) {
        if (args.limit >= 0 && done >= static_cast<uint64_t>(args.limit)) return false;
        if (r.keyLength != tables::kDataKeyLength) return true;
        const uint32_t recno = BE32(r.Key() + 5);
        std::string line;
        if (json) {
            line = JsonRecord(d, recno, r.Data(), r.DataLength(), oem);
        } else if (csv) {
            line = std::to_string(recno);
            for (const Column& c : cols)
                line += "," + CsvField(ColumnValue(d, c, r.Data(), r.DataLength(), oem).text);
        } else {
            line = Pad(std::to_string(recno), widths[0], true);
            for (size_t i = 0; i < cols.size(); ++i) {
                const Scalar v = ColumnValue(d, cols[i], r.Data(), r.DataLength(), oem);
                line += "  " + Pad(ForScreen(v.text), widths[i + 1], numeric(cols[i]));
            }
            // No trailing blanks at the end of a line of the table form.
            line.erase(line.find_last_not_of(' ') + 1);
        }
        Out(line + eol);
        progress.Step(++done);
        return true;
    });
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace qvl::tool
