// qvl export --to postgres: the tables of a file as one SQL script for psql: per table a
// CREATE TABLE with PostgreSQL types, its rows as COPY ... FROM stdin in text format, then the
// primary key on the record number and an index per key, all in one transaction. docs/qvl.md
// gives the mapping of each type and key attribute.
//
// Every name comes from the file or the command line and is quoted as an identifier, cut to
// PostgreSQL's 63 bytes by qvl itself so that two names never become one; values travel only
// inside the COPY data, escaped as its text format requires. The script ends in COMMIT only
// when the whole export went through: one cut short (damage met, a full disk) ends in ROLLBACK
// or not at all, and psql loads nothing of it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "host/file_decl.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/export_plan.h"
#include "tools/qvl/terminal.h"
#include "tools/qvl/values.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvl::tool {

namespace {

// PostgreSQL cuts longer identifiers.
constexpr size_t kMaxIdentifier = 63;

std::string PgType(const FieldDef& f, bool iso) {
    if (iso) return f.type == TYPE_DATE ? "date" : "time";
    const bool natural = HasNaturalSize(f);
    switch (f.type) {
        case TYPE_UINT8:
        case TYPE_INT16:
            return natural ? "smallint" : "text";
        case TYPE_UINT16:
        case TYPE_INT32:
            return natural ? "integer" : "text";
        case TYPE_UINT32:
        case TYPE_DATE:
        case TYPE_TIME:
            return natural ? "bigint" : "text";
        case TYPE_FLOAT32:
            return natural ? "real" : "text";
        case TYPE_FLOAT64:
            return natural ? "double precision" : "text";
        case TYPE_DECIMAL: {
            // A packed decimal holds two digits a byte less the sign's half.
            const uint32_t digits = f.elemSize * 2 - 1;
            if (f.elemSize == 0 || digits > 1000 || f.places > digits) return "numeric";
            return "numeric(" + std::to_string(digits) + "," + std::to_string(f.places) + ")";
        }
        default:
            return "text";
    }
}

bool IsReal(const FieldDef& f) {
    return (f.type == TYPE_FLOAT32 || f.type == TYPE_FLOAT64) && HasNaturalSize(f);
}

// Text in the COPY text format: backslash, tab, newline and CR escaped. PostgreSQL text cannot
// hold a NUL character: NULs are left out, and *nul says so.
void AppendCopyText(std::string& o, const std::string& text, bool* nul) {
    for (const char c : text) {
        switch (c) {
            case '\\':
                o += "\\\\";
                break;
            case '\t':
                o += "\\t";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\0':
                *nul = true;
                break;
            default:
                o += c;
        }
    }
}

// bytea in hex form; the backslash of \x is doubled for the COPY text format.
void AppendCopyBytes(std::string& o, const Bytes& b) {
    static const char kHex[] = "0123456789abcdef";
    o += "\\\\x";
    for (const uint8_t v : b) {
        o += kHex[v >> 4];
        o += kHex[v & 15];
    }
}

void AppendValue(std::string& o, const Definition& d, const OutColumn& c, const Rec& r,
                 const ValueForm& form, bool* nul) {
    const FieldDef& f = d.fields[c.field];
    ValueForm shown = form;
    shown.isoDates = c.iso;
    const Scalar v =
        ColumnValue(d, Column{c.name, c.field, c.offset}, r.Data(), r.DataLength(), shown);
    if (v.kind == Scalar::kNull) {
        // real and double precision take NaN and the infinities as they are.
        const bool special = v.text == "NaN" || v.text == "Infinity" || v.text == "-Infinity";
        o += IsReal(f) && special ? v.text : "\\N";
        return;
    }
    if (c.iso) {
        // A time past the end of a day has no time of day; a date past year 9999 none that
        // the column takes. Their numbers stay in the column before.
        const size_t width = f.type == TYPE_DATE ? 10 : 11;
        if (v.kind != Scalar::kString || v.text.size() != width) {
            o += "\\N";
            return;
        }
    }
    if (v.kind == Scalar::kNumber) {
        o += v.text;
        return;
    }
    AppendCopyText(o, v.text, nul);
}

// The script, to stdout or to a file; every write checked.
class Script {
  public:
    explicit Script(std::FILE* file) : file_(file) {}
    void Add(const std::string& s) {
        buffer_ += s;
        if (buffer_.size() >= (1u << 16)) Flush();
    }
    std::string& Buffer() { return buffer_; }
    void Flush() {
        if (ok_ && !buffer_.empty())
            ok_ = file_ ? std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size()
                        : Out(buffer_);
        buffer_.clear();
    }
    bool Ok() const { return ok_; }

  private:
    std::FILE* file_;  // null: standard output
    std::string buffer_;
    bool ok_ = true;
};

std::string Literal(const std::string& s) {
    std::string o = "'";
    for (const char c : s) {
        if (c == '\'') o += '\'';
        o += static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    }
    return o + "'";
}

// A dollar-quoted body: the tag is one the body does not hold.
std::string DollarQuoted(const std::string& body) {
    std::string tag = "$qvl$";
    for (int n = 1; body.find(tag) != std::string::npos; ++n)
        tag = "$qvl" + std::to_string(n) + "$";
    return tag + "\n" + body + tag;
}

// The CREATE INDEX of one key, or empty when it names no column.
std::string IndexSql(const Definition& d, const KeyDef& k, const std::string& table,
                     const std::string& index, const std::vector<OutColumn>& cols, bool unique) {
    std::string list, blank;
    for (const KeyColumn& kc : KeyColumns(d, k, cols)) {
        const FieldDef& f = d.fields[kc.column->field];
        const std::string name = QuotedName(kc.column->name);
        const bool text = PgType(f, false) == "text";
        if (!list.empty()) list += ", ";
        // A case-insensitive key compares its text columns in lower case.
        list += (k.attributes & KEY_NOCASE) && IsTextType(f.type) ? "lower(" + name + ")" : name;
        if (kc.descending) list += " DESC";
        if (!blank.empty()) blank += " OR ";
        blank += "coalesce(" + name + (text ? ", '') <> ''" : ", 0) <> 0");
    }
    if (list.empty()) return std::string();
    std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                      QuotedName(index) + " ON " + table + " (" + list + ")";
    // A key that leaves out records whose components are all blank: a partial index.
    if (k.attributes & KEY_OPT) sql += " WHERE " + blank;
    return sql;
}

void Sync(std::FILE* f) {
#if defined(_WIN32)
    _commit(_fileno(f));
#else
    ::fsync(fileno(f));
#endif
}

struct Failed {};

}  // namespace

int ExportToPostgres(const Args& args) {
    if (args.operands.size() != 1) {
        Complain(
            "export --to postgres takes one FILE; the script goes to stdout or to -o FILE "
            "(qvl export --help)");
        return kExitUnreadable;
    }
    if (args.schema.size() > kMaxIdentifier) {
        Complain("--schema: a name of at most 63 bytes");
        return kExitUnreadable;
    }
    const std::string& outName = args.output;
    if (!outName.empty() && !ExportTargetFree(outName, args.replace)) return kExitUnreadable;
    ExportSource src;
    int status = kExitOk;
    if (!OpenExportSource(args, &src, &status)) return status;
    Snapshot& s = *src.op.snapshot;
    const std::string& source = src.op.target.file;

    std::string temp;
    std::FILE* file = nullptr;
    if (!outName.empty()) {
        temp = ExportTempName(outName);
        file = std::fopen(temp.c_str(), "wb");
        if (file == nullptr) {
            Complain(outName + ": cannot create the script: " + std::strerror(errno));
            return kExitUnreadable;
        }
    }
    // The temporary file goes unless it took its name.
    struct TempGuard {
        std::FILE*& file;
        std::string& temp;
        ~TempGuard() {
            if (file) std::fclose(file);
            if (!temp.empty()) std::remove(temp.c_str());
        }
    } guard{file, temp};

    Script out(file);
    bool inCopy = false;
    uint64_t done = 0, nulValues = 0;
    try {
        std::string name = source;
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20) c = '_';
        out.Add("-- qvl export of " + name +
                "\n"
                "\\set ON_ERROR_STOP on\n"
                "SET client_encoding = 'UTF8';\n"
                "SET standard_conforming_strings = on;\n"
                "BEGIN;\n");
        const std::string schema = args.schema.empty() ? std::string() : QuotedName(args.schema);
        if (!schema.empty()) out.Add("CREATE SCHEMA IF NOT EXISTS " + schema + ";\n");

        RecordProgress progress("export: ", src.records);
        // Tables, their primary keys and indexes share one name space in a schema.
        NameSet globalNames(std::string(), kMaxIdentifier);
        for (ExportPlan& p : src.plans) {
            const Definition& d = p.d;
            const std::string bare = globalNames.Take(args.prefix + TableNameUtf8(p.info), "table");
            const std::string table = (schema.empty() ? "" : schema + ".") + QuotedName(bare);
            NameSet names(std::string(), kMaxIdentifier);
            const std::string recno = QuotedName(names.Take("recno", "recno"));
            const std::vector<OutColumn> cols = OutColumns(d, names);
            std::string create =
                "\nCREATE TABLE " + table + " (\n    " + recno + " bigint NOT NULL";
            std::string list = recno;
            for (const OutColumn& c : cols) {
                create += ",\n    " + QuotedName(c.name) + " " + PgType(d.fields[c.field], c.iso);
                list += ", " + QuotedName(c.name);
            }
            for (const MemoDef& m : d.memos) {
                const std::string memo = QuotedName(names.Take(BareName(m.name), "memo"));
                create += ",\n    " + memo + (MemoIsBinary(m) ? " bytea" : " text");
                list += ", " + memo;
            }
            out.Add(create + "\n);\nCOPY " + table + " (" + list + ") FROM stdin;\n");
            inCopy = true;

            ValueForm form;
            form.oem = p.info.oem;
            ForEachExportRow(
                s, p, [&](uint32_t recno, const Rec& r, const std::vector<Bytes>& memos) {
                    std::string& o = out.Buffer();
                    bool nul = false;
                    o += std::to_string(recno);
                    for (const OutColumn& c : cols) {
                        o += '\t';
                        AppendValue(o, d, c, r, form, &nul);
                    }
                    for (size_t m = 0; m < memos.size(); ++m) {
                        o += '\t';
                        if (MemoIsBinary(d.memos[m]))
                            AppendCopyBytes(o, memos[m]);
                        else
                            AppendCopyText(
                                o, TextToUtf8(memos[m].data(), memos[m].size(), p.info.oem), &nul);
                    }
                    o += '\n';
                    out.Add(std::string());
                    nulValues += nul;
                    progress.Step(++done);
                    return out.Ok();
                });
            out.Add("\\.\n");
            inCopy = false;

            // The keys after the data, as a bulk load builds them fastest.
            const std::string pkey = globalNames.Take(bare + "_pkey", "pkey");
            out.Add("ALTER TABLE " + table + " ADD CONSTRAINT " + QuotedName(pkey) +
                    " PRIMARY KEY (" + recno + ");\n");
            for (const KeyDef& k : d.keys) {
                if (!KeyIsStored(k)) continue;
                const std::string index = globalNames.Take(IndexBaseName(bare, k), "key");
                const bool unique = !(k.attributes & KEY_DUP);
                const std::string sql = IndexSql(d, k, table, index, cols, unique);
                if (sql.empty()) continue;
                if (!unique) {
                    out.Add(sql + ";\n");
                    continue;
                }
                // Values the key told apart may read the same as SQL values (two reals that
                // compare equal, text that differs in NUL characters only): the index is then
                // kept without UNIQUE, with a warning.
                out.Add("DO " +
                        DollarQuoted("BEGIN\n    " + sql +
                                     ";\nEXCEPTION WHEN unique_violation THEN\n"
                                     "    RAISE WARNING 'key % of % is unique in the file but "
                                     "not as SQL values; its index is not UNIQUE', " +
                                     Literal(k.name) + ", " + Literal(TableNameUtf8(p.info)) +
                                     ";\n    " + IndexSql(d, k, table, index, cols, false) +
                                     ";\nEND\n") +
                        ";\n");
            }
            if (!out.Ok()) throw Failed{};
        }
        out.Add("COMMIT;\n");
        out.Flush();
        if (!out.Ok()) throw Failed{};
    } catch (const CorruptionError& c) {
        // What was written ends without COMMIT: psql loads none of it.
        out.Add(std::string(inCopy ? "\\.\n" : "") + "ROLLBACK;\n");
        out.Flush();
        return ExportDamaged(
            source, c.site,
            outName.empty() ? "the script ends in ROLLBACK" : "nothing was written");
    } catch (const Failed&) {
        if (file == nullptr) return kExitUnreadable;  // FinishOutput says why
        Complain(outName + ": cannot write the script: " + std::strerror(errno));
        return kExitUnreadable;
    }
    if (nulValues != 0)
        Complain("warning: " + std::to_string(nulValues) +
                 (nulValues == 1 ? " record holds" : " records hold") +
                 " NUL characters in text, which PostgreSQL text cannot hold; they were left "
                 "out of those values");
    if (file != nullptr) {
        std::string error;
        const bool written = std::fflush(file) == 0 && !std::ferror(file);
        if (written) Sync(file);
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!written || !closed) {
            Complain(outName + ": cannot write the script: " + std::strerror(errno));
            return kExitUnreadable;
        }
        if (!PlaceExport(temp, outName, args.replace, &error)) {
            Complain(outName + ": cannot put the script in place: " + error);
            return kExitUnreadable;
        }
        temp.clear();
        Outf("%s: %zu table%s, %llu records exported to %s\n", source.c_str(), src.plans.size(),
             src.plans.size() == 1 ? "" : "s", static_cast<unsigned long long>(done),
             outName.c_str());
    }
    return kExitOk;
}

}  // namespace qvl::tool
