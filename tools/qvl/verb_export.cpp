// qvl export: the tables of a file copied out, streamed record by record: --to sqlite into a
// new SQLite database (here), --to postgres as an SQL script (export_postgres.cpp).
// docs/qvl.md gives the mapping of each type and key attribute.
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
#include "tools/qvl/cli.h"
#include "tools/qvl/export_plan.h"
#include "tools/qvl/terminal.h"
#include "tools/qvl/values.h"

#if defined(QVL_HAVE_SQLITE)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#endif

namespace qvl::tool {

int ExportToPostgres(const Args& args);

namespace {

#if !defined(QVL_HAVE_SQLITE)

int ExportToSqlite(const Args& args) {
    (void)args;
    Complain("export --to sqlite is not available: this build of qvl has no SQLite library");
    return kExitFailed;
}

#else

namespace fs = std::filesystem;

bool IsText(uint8_t type) {
    return IsTextType(type);
}

const char* SqlType(const FieldDef& f, bool iso) {
    if (iso) return "TEXT";
    if (IsIntegerType(f.type) && HasNaturalSize(f)) return "INTEGER";
    if ((f.type == TYPE_FLOAT32 || f.type == TYPE_FLOAT64) && HasNaturalSize(f)) return "REAL";
    return "TEXT";
}

std::string Quoted(const std::string& name) {
    return QuotedName(name);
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
    for (const KeyColumn& kc : KeyColumns(d, k, cols)) {
        const OutColumn* c = kc.column;
        const FieldDef& f = d.fields[c->field];
        if (!list.empty()) list += ", ";
        list += Quoted(c->name);
        if ((k.attributes & KEY_NOCASE) && IsText(f.type)) list += " COLLATE NOCASE";
        if (kc.descending) list += " DESC";
        if (!blank.empty()) blank += " OR ";
        blank +=
            std::string("coalesce(") + Quoted(c->name) +
            (SqlType(f, false)[0] == 'T' && f.type != TYPE_DECIMAL ? ", '') <> ''" : ", 0) <> 0");
    }
    if (list.empty()) return std::string();
    std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                      Quoted(index) + " ON " + Quoted(table) + " (" + list + ")";
    // A key that leaves out records whose components are all blank: a partial index.
    if (k.attributes & KEY_OPT) sql += " WHERE " + blank;
    return sql;
}
// Failures on the way: the message has been said, the status is the verb's.
struct Failed {
    int status;
};

int ExportToSqlite(const Args& args) {
    if (args.operands.size() != 2) {
        Complain("export --to sqlite takes FILE and OUT.db (qvl export --help)");
        return kExitUnreadable;
    }
    const std::string outName = args.operands[1];
    if (!ExportTargetFree(outName, args.replace)) return kExitUnreadable;
    ExportSource src;
    int status = kExitOk;
    if (!OpenExportSource(args, &src, &status)) return status;
    Snapshot& s = *src.op.snapshot;
    const std::string& source = src.op.target.file;

    try {
        const std::string temp = ExportTempName(outName);
        Database db;
        std::string error;
        auto sqlFailed = [&](const std::string& what) {
            Complain(outName + ": " + what + ": " + error);
            return Failed{kExitUnreadable};
        };
        if (!db.Open(temp, &error)) throw sqlFailed("cannot create the database");
        if (!db.Exec("BEGIN", &error)) throw sqlFailed("cannot begin");

        RecordProgress progress("export: ", src.records);
        uint64_t done = 0;
        // Tables and indexes share one name space; SQLite keeps names beginning with sqlite_
        // for itself.
        NameSet globalNames("sqlite_");
        for (ExportPlan& p : src.plans) {
            const Definition& d = p.d;
            const std::string table = globalNames.Take(TableNameUtf8(p.info), "table");
            NameSet names("sqlite_");
            const std::string recno = names.Take("recno", "recno");
            const std::vector<OutColumn> cols = OutColumns(d, names);
            std::string create =
                "CREATE TABLE " + Quoted(table) + " (" + Quoted(recno) + " INTEGER PRIMARY KEY";
            std::string insert = "INSERT INTO " + Quoted(table) + " VALUES (?";
            for (const OutColumn& c : cols) {
                create += ", " + Quoted(c.name) + " " + SqlType(d.fields[c.field], c.iso);
                insert += ", ?";
            }
            for (const MemoDef& m : d.memos) {
                create += ", " + Quoted(names.Take(BareName(m.name), "memo")) +
                          (MemoIsBinary(m) ? " BLOB" : " TEXT");
                insert += ", ?";
            }
            if (!db.Exec(create + ")", &error)) throw sqlFailed("cannot create table " + table);
            Statement st(db.Handle(), insert + ")", &error);
            if (!st.get()) throw sqlFailed("cannot prepare the rows of " + table);

            ValueForm form;
            form.oem = p.info.oem;
            bool ok = true;
            ForEachExportRow(
                s, p, [&](uint32_t recno, const Rec& r, const std::vector<Bytes>& memos) {
                    sqlite3_stmt* q = st.get();
                    ok = sqlite3_bind_int64(q, 1, recno) == SQLITE_OK;
                    for (size_t i = 0; ok && i < cols.size(); ++i)
                        ok = Bind(q, static_cast<int>(i + 2), d, cols[i], r.Data(), r.DataLength(),
                                  form);
                    int at = static_cast<int>(cols.size() + 2);
                    for (size_t m = 0; ok && m < memos.size(); ++m, ++at) {
                        if (MemoIsBinary(d.memos[m])) {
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
                    ok = ok && sqlite3_step(q) == SQLITE_DONE;
                    if (!ok) error = sqlite3_errmsg(db.Handle());
                    sqlite3_reset(q);
                    progress.Step(++done);
                    return ok;
                });
            if (!ok) throw sqlFailed("cannot write the rows of " + table);

            // The keys after the data, as a bulk load builds them fastest.
            for (const KeyDef& k : d.keys) {
                if (!KeyIsStored(k)) continue;
                const std::string index = globalNames.Take(IndexBaseName(table, k), "key");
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
        if (!PlaceExport(temp, outName, args.replace, &error))
            throw sqlFailed("cannot put the database in place");
        db.Keep();
        Outf("%s: %zu table%s, %llu records exported to %s\n", source.c_str(), src.plans.size(),
             src.plans.size() == 1 ? "" : "s", static_cast<unsigned long long>(done),
             outName.c_str());
        return kExitOk;
    } catch (const Failed& f) {
        return f.status;
    } catch (const CorruptionError& c) {
        return ExportDamaged(source, c.site, "nothing was exported");
    }
}

#endif

}  // namespace

int RunExport(const Args& args) {
    if (args.to == "sqlite" &&
        (!args.output.empty() || !args.schema.empty() || !args.prefix.empty())) {
        Complain("-o, --schema and --prefix are for --to postgres; --to sqlite takes OUT.db");
        return kExitUnreadable;
    }
    if (args.to == "sqlite") return ExportToSqlite(args);
    if (args.to == "postgres") return ExportToPostgres(args);
    Complain(
        "export takes FILE and --to sqlite OUT.db or --to postgres [-o FILE] (qvl export --help)");
    return kExitUnreadable;
}

}  // namespace qvl::tool
