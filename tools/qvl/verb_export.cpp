// qvl export --to sqlite: the tables of a file copied into a new SQLite database, one SQLite
// table per table, streamed record by record in one transaction. docs/qvl.md gives the mapping
// of each type and key attribute.
//
// The database is written under a temporary name next to OUT.db and given its name only when
// it is complete, so OUT.db is either the whole export or untouched. Every name in the SQL
// comes from the file: names are quoted as identifiers and values are bound, never spliced.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "host/file_decl.h"
#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/memo_values.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/terminal.h"
#include "tools/qvl/values.h"

#if defined(QVL_HAVE_SQLITE)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#endif

namespace qvl::tool {

#if !defined(QVL_HAVE_SQLITE)

int RunExport(const Args& args) {
    (void)args;
    Complain("export --to sqlite is not available: this build of qvl has no SQLite library");
    return kExitFailed;
}

#else

namespace {

namespace fs = std::filesystem;

// A name as an SQL identifier: in double quotes, a quote inside doubled. Control characters
// become '_' so that a name never breaks a line of the schema.
std::string Quoted(const std::string& name) {
    std::string o = "\"";
    for (const char c : name) {
        if (c == '"') o += '"';
        o += static_cast<unsigned char>(c) < 0x20 ? '_' : c;
    }
    return o + "\"";
}

std::string Folded(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

// Names that SQLite compares without regard to case, kept apart by a suffix _2, _3, ...
class NameSet {
  public:
    std::string Take(std::string name, const char* fallback) {
        if (name.empty()) name = fallback;
        // SQLite keeps names beginning with sqlite_ for itself.
        if (Folded(name).rfind("sqlite_", 0) == 0) name = "q_" + name;
        std::string candidate = name;
        for (int n = 2; !taken_.insert(Folded(candidate)).second; ++n)
            candidate = name + "_" + std::to_string(n);
        return candidate;
    }

  private:
    std::set<std::string> taken_;
};

// A field name without its prefix: CUS:NAME is NAME.
std::string Bare(const std::string& name) {
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool IsText(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT;
}

bool IsInteger(uint8_t type) {
    switch (type) {
        case TYPE_UINT8:
        case TYPE_INT16:
        case TYPE_UINT16:
        case TYPE_DATE:
        case TYPE_TIME:
        case TYPE_INT32:
        case TYPE_UINT32:
            return true;
        default:
            return false;
    }
}

struct OutColumn {
    std::string name;  // unique within the table
    int field;         // index into Definition::fields
    uint32_t offset;   // of this element in the record image
    bool iso;          // the ISO 8601 form of a DATE or TIME
};

void Flatten(const Definition& d, const std::vector<int>& level, const std::string& prefix,
             uint32_t shift, NameSet& names, std::vector<OutColumn>& out) {
    for (const int i : level) {
        const FieldDef& f = d.fields[i];
        if (f.overlays) continue;
        const uint32_t step = f.elements ? f.size / f.elements : 0;
        for (uint32_t e = 0; e < f.elements; ++e) {
            std::string name = prefix + Bare(f.name);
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

uint32_t NaturalSize(uint8_t type) {
    const TypeCodeInfo* t = FindTypeCode(type);
    return t != nullptr ? t->naturalSize : 0;
}

const char* SqlType(const FieldDef& f, bool iso) {
    if (iso) return "TEXT";
    if (IsInteger(f.type) && f.elemSize == NaturalSize(f.type)) return "INTEGER";
    if ((f.type == TYPE_FLOAT32 || f.type == TYPE_FLOAT64) && f.elemSize == NaturalSize(f.type))
        return "REAL";
    return "TEXT";
}

// True when `field` is `ancestor` or lies inside it.
bool Within(const Definition& d, int field, int ancestor) {
    for (int f = field; f >= 0; f = d.fields[f].parent)
        if (f == ancestor) return true;
    return false;
}

// The SQLite side: the database under its temporary name, removed unless Keep() was called.
class Database {
  public:
    ~Database() {
        Close();
        if (!temp_.empty()) {
            std::error_code ec;
            fs::remove(temp_, ec);
            fs::remove(temp_ + "-journal", ec);
        }
    }
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool Open(const std::string& temp, std::string* error) {
        temp_ = temp;
        if (sqlite3_open_v2(temp.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
            return false;
        }
        // The file is a temporary one until it is complete: no journal is needed, and it is
        // flushed once before it takes its name.
        return Exec("PRAGMA journal_mode=OFF", error) && Exec("PRAGMA synchronous=OFF", error) &&
               Exec("PRAGMA locking_mode=EXCLUSIVE", error);
    }
    bool Exec(const std::string& sql, std::string* error) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        *error = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    sqlite3* Handle() { return db_; }
    void Close() {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }
    // Closes the database and hands the finished file on: the caller renames it.
    bool Finish(std::string* error) {
        if (sqlite3_close(db_) != SQLITE_OK) {
            *error = sqlite3_errmsg(db_);
            return false;
        }
        db_ = nullptr;
        const int fd = ::open(temp_.c_str(), O_RDONLY);
        if (fd < 0 || ::fsync(fd) != 0) {
            *error = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }
    void Keep() { temp_.clear(); }

  private:
    sqlite3* db_ = nullptr;
    std::string temp_;
};

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql, std::string* error) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) !=
            SQLITE_OK)
            *error = sqlite3_errmsg(db);
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() { return s_; }

  private:
    sqlite3_stmt* s_ = nullptr;
};

struct Plan {
    TableInfo info;
    Definition d;
};

// Binds one column of a record; false when SQLite refuses.
bool Bind(sqlite3_stmt* st, int at, const Definition& d, const OutColumn& c, const uint8_t* data,
          uint32_t length, const ValueForm& form) {
    const FieldDef& f = d.fields[c.field];
    ValueForm shown = form;
    shown.isoDates = c.iso;
    const Scalar v = ColumnValue(d, Column{c.name, c.field, c.offset}, data, length, shown);
    if (v.kind == Scalar::kNull) return sqlite3_bind_null(st, at) == SQLITE_OK;
    const char* type = SqlType(f, c.iso);
    if (v.kind == Scalar::kNumber && type[0] == 'I')
        return sqlite3_bind_int64(st, at, std::strtoll(v.text.c_str(), nullptr, 10)) == SQLITE_OK;
    if (v.kind == Scalar::kNumber && type[0] == 'R')
        return sqlite3_bind_double(st, at, std::strtod(v.text.c_str(), nullptr)) == SQLITE_OK;
    return sqlite3_bind_text(st, at, v.text.data(), static_cast<int>(v.text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// The CREATE INDEX of one key, or empty when the key has no stored entries (a dynamic index) or
// names no column. `unique` is false to make the index without UNIQUE.
std::string IndexSql(const Definition& d, const KeyDef& k, const std::string& table,
                     const std::string& index, const std::vector<OutColumn>& cols, bool unique) {
    std::string list, blank;
    for (const KeyComponentDef& kc : k.components) {
        if (kc.field >= d.fields.size()) return std::string();
        for (const OutColumn& c : cols) {
            if (c.iso || !Within(d, c.field, static_cast<int>(kc.field))) continue;
            const FieldDef& f = d.fields[c.field];
            if (!list.empty()) list += ", ";
            list += Quoted(c.name);
            if ((k.attributes & KEY_NOCASE) && IsText(f.type)) list += " COLLATE NOCASE";
            if (kc.descending) list += " DESC";
            if (!blank.empty()) blank += " OR ";
            blank += std::string("coalesce(") + Quoted(c.name) +
                     (SqlType(f, false)[0] == 'T' && f.type != TYPE_DECIMAL ? ", '') <> ''"
                                                                            : ", 0) <> 0");
        }
    }
    if (list.empty()) return std::string();
    std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                      Quoted(index) + " ON " + Quoted(table) + " (" + list + ")";
    // A key that leaves out records whose components are all blank: a partial index.
    if (k.attributes & KEY_OPT) sql += " WHERE " + blank;
    return sql;
}

std::string TempName(const fs::path& out) {
    const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    for (int n = 0;; ++n) {
        const fs::path p = dir / ("." + out.filename().string() + ".qvl-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(p, ec))) return p.string();
    }
}

// Failures on the way: the message has been said, the status is the verb's.
struct Failed {
    int status;
};

}  // namespace

int RunExport(const Args& args) {
    if (args.operands.size() != 2 || args.to.empty()) {
        Complain("export takes FILE, --to sqlite and OUT.db (qvl export --help)");
        return kExitUnreadable;
    }
    const std::string outName = args.operands[1];
    std::error_code ec;
    const fs::file_status outStatus = fs::status(outName, ec);
    if (fs::is_directory(outStatus)) {
        Complain(outName + ": is a directory, not a database file");
        return kExitUnreadable;
    }
    if (fs::exists(outStatus) && !args.replace) {
        Complain(outName + ": already exists (--replace overwrites it)");
        return kExitUnreadable;
    }

    Args file = args;
    file.operands.resize(1);
    Operand op;
    const OpenStatus opened = OpenOperand(file, "export takes one FILE", &op);
    if (opened == OpenStatus::kEmpty) {
        Complain(op.target.file + ": an empty file, no tables to export");
        return kExitFailed;
    }
    if (opened != OpenStatus::kOpen) return kExitUnreadable;
    Snapshot& s = *op.snapshot;
    const std::string& source = op.target.file;

    try {
        // What to export: every table, or the ones asked for, each checked before anything is
        // written.
        std::vector<Plan> plans;
        if (args.tables.empty() && op.target.table.empty()) {
            for (const TableInfo& t : ListTables(s)) plans.push_back({t, {}});
        } else {
            std::vector<std::string> wanted = args.tables;
            if (!op.target.table.empty()) wanted.push_back(op.target.table);
            for (std::string name : wanted) {
                for (char& c : name)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                Plan p;
                if (!FindTable(s, name, &p.info)) {
                    Complain(source + ": no table " + name);
                    return kExitFailed;
                }
                bool again = false;
                for (const Plan& q : plans) again = again || q.info.number == p.info.number;
                if (!again) plans.push_back(p);
            }
        }
        uint64_t total = 0;
        for (Plan& p : plans) {
            p.d = ReadDefinition(s, p.info.number);
            if (!p.d.problems.empty()) {
                Complain(source + ": the definition of " + p.info.name +
                         " is damaged: " + p.d.problems.front());
                return kExitUnreadable;
            }
            ConvertNames(&p.d, p.info.oem);
            total += p.info.dataCount;
        }

        const std::string temp = TempName(fs::path(outName));
        Database db;
        std::string error;
        auto sqlFailed = [&](const std::string& what) {
            Complain(outName + ": " + what + ": " + error);
            return Failed{kExitUnreadable};
        };
        if (!db.Open(temp, &error)) throw sqlFailed("cannot create the database");
        if (!db.Exec("BEGIN", &error)) throw sqlFailed("cannot begin");

        RecordProgress progress("export: ", total);
        uint64_t done = 0;
        NameSet globalNames;  // tables and indexes share one name space
        for (Plan& p : plans) {
            const Definition& d = p.d;
            const std::string table =
                globalNames.Take(TextToUtf8(reinterpret_cast<const uint8_t*>(p.info.name.data()),
                                            p.info.name.size(), p.info.oem),
                                 "table");
            NameSet names;
            const std::string recno = names.Take("recno", "recno");
            std::vector<OutColumn> cols;
            Flatten(d, d.top, "", 0, names, cols);
            std::string create =
                "CREATE TABLE " + Quoted(table) + " (" + Quoted(recno) + " INTEGER PRIMARY KEY";
            std::string insert = "INSERT INTO " + Quoted(table) + " VALUES (?";
            for (const OutColumn& c : cols) {
                create += ", " + Quoted(c.name) + " " + SqlType(d.fields[c.field], c.iso);
                insert += ", ?";
            }
            // Memos after the fields: text as TEXT, binary memos and BLOBs as BLOB.
            std::vector<bool> binary;
            for (const MemoDef& m : d.memos) {
                binary.push_back((m.flags & (MEMO_BINARY | MEMO_BLOB)) != 0);
                create += ", " + Quoted(names.Take(Bare(m.name), "memo")) +
                          (binary.back() ? " BLOB" : " TEXT");
                insert += ", ?";
            }
            const RecordSource records = [&](const Bytes& prefix,
                                             const std::function<bool(const Rec&)>& f) {
                s.ForEach(prefix, f);
            };
            if (!db.Exec(create + ")", &error)) throw sqlFailed("cannot create table " + table);
            Statement st(db.Handle(), insert + ")", &error);
            if (!st.get()) throw sqlFailed("cannot prepare the rows of " + table);

            ValueForm form;
            form.oem = p.info.oem;
            bool ok = true;
            s.ForEach(TablePrefix(p.info.number, tables::kKindData), [&](const Rec& r) {
                if (r.keyLength != tables::kDataKeyLength) return true;
                sqlite3_stmt* q = st.get();
                ok = sqlite3_bind_int64(q, 1, BE32(r.Key() + 5)) == SQLITE_OK;
                for (size_t i = 0; ok && i < cols.size(); ++i)
                    ok = Bind(q, static_cast<int>(i + 2), d, cols[i], r.Data(), r.DataLength(),
                              form);
                if (ok && !d.memos.empty()) {
                    const std::vector<Bytes> memos =
                        ReadMemos(records, p.info.number, BE32(r.Key() + 5), d);
                    int at = static_cast<int>(cols.size() + 2);
                    for (size_t m = 0; ok && m < memos.size(); ++m, ++at) {
                        if (binary[m]) {
                            // An empty BLOB is bound as one of no bytes, not as NULL.
                            static const uint8_t none = 0;
                            ok =
                                sqlite3_bind_blob(q, at, memos[m].empty() ? &none : memos[m].data(),
                                                  static_cast<int>(memos[m].size()),
                                                  SQLITE_TRANSIENT) == SQLITE_OK;
                            continue;
                        }
                        const std::string text =
                            TextToUtf8(memos[m].data(), memos[m].size(), p.info.oem);
                        ok = sqlite3_bind_text(q, at, text.data(), static_cast<int>(text.size()),
                                               SQLITE_TRANSIENT) == SQLITE_OK;
                    }
                }
                ok = ok && sqlite3_step(q) == SQLITE_DONE;
                if (!ok) error = sqlite3_errmsg(db.Handle());
                sqlite3_reset(q);
                progress.Step(++done);
                return ok;
            });
            if (!ok) throw sqlFailed("cannot write the rows of " + table);

            // The keys after the data, as a bulk load builds them fastest.
            for (const KeyDef& k : d.keys) {
                if (k.attributes & 0x40) continue;  // a dynamic index has no stored entries
                const std::string index = globalNames.Take(
                    table + "_" + Bare(k.name.empty() ? k.extName : k.name), "key");
                const bool unique = !(k.attributes & KEY_DUP);
                const std::string sql = IndexSql(d, k, table, index, cols, unique);
                if (sql.empty()) continue;
                if (db.Exec(sql, &error)) continue;
                // Values the key told apart may read the same as SQL values (two decimals
                // that print alike): the index is kept, without UNIQUE.
                if (!unique || !db.Exec(IndexSql(d, k, table, index, cols, false), &error))
                    throw sqlFailed("cannot create index " + index);
                Complain("warning: key " + k.name + " of " + p.info.name +
                         " is unique in the file but not as SQL values; its index is not UNIQUE");
            }
        }
        if (!db.Exec("COMMIT", &error)) throw sqlFailed("cannot commit");
        if (!db.Finish(&error)) throw sqlFailed("cannot close the database");
        // The complete file takes its name; without --replace an OUT.db that appeared
        // meanwhile is not overwritten (link fails on an existing name).
        if (args.replace ? std::rename(temp.c_str(), outName.c_str()) != 0
                         : ::link(temp.c_str(), outName.c_str()) != 0) {
            error = std::strerror(errno);
            throw sqlFailed("cannot put the database in place");
        }
        if (!args.replace) std::remove(temp.c_str());
        db.Keep();
        Outf("%s: %zu table%s, %llu records exported to %s\n", source.c_str(), plans.size(),
             plans.size() == 1 ? "" : "s", static_cast<unsigned long long>(done), outName.c_str());
        return kExitOk;
    } catch (const Failed& f) {
        return f.status;
    } catch (const CorruptionError& c) {
        Complain(source + ": possible data corruption in the file (site " + std::to_string(c.site) +
                 "); nothing was exported; qvl check shows what is "
                 "damaged");
        return kExitUnreadable;
    }
}

#endif

}  // namespace qvl::tool
