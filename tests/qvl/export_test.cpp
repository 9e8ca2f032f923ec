// qvl export --to sqlite: the database it writes is read back through the SQLite library and
// compared, row for row and value for value, with what qvl dump gives for the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "tests/qvl/qvl_fixture.h"
#include "tests/qvl/qvl_runner.h"

#if defined(QVL_HAVE_SQLITE)
#include <sqlite3.h>
#endif
#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace qvl::test {
namespace {

namespace fs = std::filesystem;

using ExportTest = QvlFilesTest;

constexpr int32_t kShared = 0x42;  // read/write, deny none

// The error code is read straight after the call, before another operation can set it, so a result
// of 0 means this very operation succeeded.
int32_t Op(orv::Declaration& d, int32_t op, std::initializer_list<int32_t> slots = {}) {
    orv::Call(d, op, slots);
    return Orv_ERRORCODE();
}

// Every stored type, a structure, an array, an overlay, a field name SQL would trip over, and
// keys of every kind: unique, duplicate case-insensitive with a descending component, and one
// that leaves out blank values.
void WriteTable(const std::string& name, int records) {
    // The trailing numbers are the field numbers the keys use: the group counts as field 14 and
    // the array as one field. {11, -6} is therefore T:NAME ascending, then T:ID descending, and a
    // field inserted higher up shifts them all. T:RAW lays an unsigned view over the bytes of T:ID
    // and is not set on its own.
    auto d = orv::FileBuilder(name.c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:U8", TYPE_UINT8)           // 1
                 .Field("T:I16", TYPE_INT16)          // 2
                 .Field("T:U16", TYPE_UINT16)         // 3
                 .Field("T:DATE", TYPE_DATE)          // 4
                 .Field("T:TIME", TYPE_TIME)          // 5
                 .Field("T:ID", TYPE_INT32)           // 6
                 .Field("T:U32", TYPE_UINT32)         // 7
                 .Field("T:F32", TYPE_FLOAT32)        // 8
                 .Field("T:F64", TYPE_FLOAT64)        // 9
                 .Decimal("T:DEC", 4, 2)              // 10
                 .Text("T:NAME", 12)                  // 11
                 .Field("T:Z", TYPE_ZTEXT, 10)        // 12
                 .Field("T:C", TYPE_CTEXT, 10)        // 13
                 .Group("T:ADDR")                     // 14
                 .Text("T:STREET", 8)                 // 15
                 .Field("T:NO", TYPE_UINT16)          // 16
                 .EndGroup()                          //
                 .Field("T:TAGS", TYPE_INT16)         // 17
                 .Dim({3})                            //
                 .Field("T:RAW", TYPE_UINT32)         // 18
                 .Over("T:ID")                        //
                 .Text("T:A\"); DROP TABLE x;--", 4)  // 19
                 .Memo("T:NOTES", 200, 0)
                 .Memo("T:BITS", 50, MEMO_BINARY)
                 .Key("T:KID", 0, {6})
                 .Key("T:KNAME", KEY_DUP | KEY_NOCASE, {11, -6})
                 .Key("T:KSTREET", KEY_DUP | KEY_OPT, {15})
                 .Build();
    // An ASSERT in a helper leaves only the helper, not the test that called it. The test then
    // goes on with a missing or short table and fails at its later checks.
    ASSERT_TRUE(d);
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    for (int i = 0; i < records; ++i) {
        d->ClearRecord();
        // The ids must stay distinct because T:KID allows no duplicates. They run -50, -43 and so
        // on, and pass from -1 at i = 7 to 6 at i = 8, so both signs are covered.
        d->SetInt("T:ID", i * 7 - 50);
        if (i % 3 != 0) {  // every third record keeps zeros and blanks throughout
            // The unsigned values lie above the signed range of their width: 200 to 249 in one
            // byte, 54321 in two, 4000000000 in four. A reader that took them as signed would give
            // negative numbers.
            d->SetInt("T:U8", 200 + i % 50);
            d->SetInt("T:I16", -12345 + i);
            d->SetInt("T:U16", 54321);
            d->SetInt("T:DATE", 80000 + i);
            d->SetInt("T:TIME", 4320001 + i);
            d->SetInt("T:U32", 4000000000u);
            d->SetReal("T:F32", 0.1 * i);
            d->SetReal("T:F64", -0.1 * i);
            d->SetDecimal("T:DEC", -1230 + i);
            // Odd records get a byte above 0x7F in a text that fills all 12 characters. Of the
            // even ones, i = 2 gets a tab, a backslash and a carriage return, and i = 4 gets a
            // line feed.
            d->SetText("T:NAME", i % 2 ? "Caf\xE9 au lait" : i % 4 ? "t\tb\\s\r." : "two\nlines");
            d->SetText("T:Z", "a,\"b\"");
            d->SetText("T:C", "len");
            if (i == 5) {  // a NUL inside counted text
                uint8_t* c = d->record() + d->field("T:C")->offset;
                // The first byte is the length, 3, and a, NUL, b follow. The literal is split
                // because "\x03a" would be read as one longer hex escape. The table of 4 records
                // never gets this far, so just one record in a test's data file has such a text.
                std::memcpy(c,
                            "\x03"
                            "a\0b",
                            4);
            }
            // Multiples of 4 leave the street blank, as do the skipped records, so T:KSTREET has
            // entries to leave out. The count of 150 in the SQLite test depends on this line and
            // on the i % 3 test above.
            d->SetText("T:STREET", i % 4 ? "Main" : "");
            d->SetInt("T:NO", i);
            d->SetInt("T:TAGS", i, 0);
            // Only the first and last elements are set. The middle one stays zero, which would
            // show up elements exported in the wrong order.
            d->SetInt("T:TAGS", -i, 2);
            d->SetText("T:A\"); DROP TABLE x;--", "odd");
            d->SetMemoText(0, i % 2 ? "a note\r\nof\ttwo \\lines" : "x");
            // Binary bytes with a NUL, a backslash and a tab, written into the memo's buffer.
            const MemoDecl* bits = d->memo(1);
            static constexpr char kBits[] = "raw\0bytes\\\t.";
            // The buffer is blanked first, so bytes after the 12 copied ones are spaces and not
            // what the previous record left there. sizeof less one drops the literal's own
            // terminator; strlen would stop at the NUL after "raw".
            std::memset(bits->buffer, ' ', bits->size);
            std::memcpy(bits->buffer, kBits, sizeof kBits - 1);
        }
        ASSERT_EQ(Op(*d, OP_ADD), 0);
    }
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
}

// Nothing but the expected files in the directory: no temporary database left behind.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// The scalar leaves of a JSON object in order (the values of nested objects and arrays in
// place), each as its text: strings unescaped, numbers as written, null as the kind.
struct Leaf {
    enum Kind { kNumber, kString, kNull } kind;
    // Numbers stay as the text the dump printed, so each comparison can choose its own precision
    // and nothing is rounded while parsing.
    std::string text;
};

// Reads one JSON value starting at `at`, moves `at` past it and appends its scalars to `out`,
// calling itself for nested values. For {"A":1,"B":["x",null]} it gives 1, x and null. It expects
// well-formed JSON on one line, and a number must stand inside an object or array, because a comma
// or closing bracket marks its end.
void Leaves(const std::string& j, size_t& at, std::vector<Leaf>& out, bool topKeys) {
    auto ws = [&] {
        while (at < j.size() && j[at] == ' ') ++at;
    };
    auto string = [&] {
        std::string s;
        // Starts by stepping over the opening quote and stops on the closing one. An escaped quote
        // does not end the loop, because the character after a backslash is consumed together with
        // it.
        for (++at; j[at] != '"'; ++at) {
            if (j[at] != '\\') {
                s += j[at];
                continue;
            }
            const char e = j[++at];
            if (e == 'n')
                s += '\n';
            else if (e == 'r')
                s += '\r';
            else if (e == 't')
                s += '\t';
            else if (e == 'u') {
                s += static_cast<char>(std::strtol(j.substr(at + 1, 4).c_str(), nullptr, 16));
                at += 4;
            } else
                s += e;
        }
        ++at;
        return s;
    };
    ws();
    const char c = j[at];
    if (c == '{' || c == '[') {
        ++at;
        // The comma operator skips blanks before the closing bracket is looked for, so an empty
        // object or array ends at once and adds no leaves.
        while (ws(), j[at] != '}' && j[at] != ']') {
            if (c == '{') {
                // The key is read only to move past it. Leaves are matched to columns by position,
                // not by name.
                string();
                ws();
                ++at;  // ':'
            }
            Leaves(j, at, out, false);
            ws();
            if (j[at] == ',') ++at;
        }
        ++at;
        (void)topKeys;
    } else if (c == '"') {
        out.push_back({Leaf::kString, string()});
    } else if (j.compare(at, 4, "null") == 0) {
        // Null is tested before the number branch, which would otherwise take the word as a
        // number's text.
        at += 4;
        out.push_back({Leaf::kNull, ""});
    } else {
        const size_t end = j.find_first_of(",]}", at);
        out.push_back({Leaf::kNumber, j.substr(at, end - at)});
        at = end;
    }
}

// A failing export: its arguments, exit status and what it says; the output file `out` keeps
// its old content "old".
struct FailureCase {
    std::vector<std::string> args;
    int status;
    const char* says;
};
template <size_t N>
void ExpectFailures(const FailureCase (&cases)[N], const std::string& out) {
    // The file `out` must already hold "old" when this is called. It is checked after every case,
    // even those that name another output or none, so the case that disturbed it is the one
    // reported.
    for (const FailureCase& c : cases) {
        // The trace shows the last argument of the failing command, which tells the cases apart in
        // the test's output.
        SCOPED_TRACE(c.args.back());
        const QvlResult r = RunQvl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadWholeFile(out), "old");
    }
}

// Runs qvl dump and gives one list of leaves per record. With `raw`, dates and times come as
// stored numbers, otherwise as ISO text; callers use both lists side by side, so the leaves must
// stand in the same order in each. The attribute is needed because both callers can be compiled
// out, on Windows without SQLite.
[[maybe_unused]] std::vector<std::vector<Leaf>> DumpRows(const std::string& target, bool raw) {
    std::vector<std::string> args = {"dump", target, "--format", "jsonl"};
    if (raw) args.push_back("--raw");
    const QvlResult r = RunQvl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<Leaf>> rows;
    size_t line = 0;
    while (line < r.out.size()) {
        // JSON Lines holds one record per line, and line feeds inside values are escaped, so a raw
        // newline always ends a record. The last line needs its newline too, because the next
        // start is taken as end + 1.
        const size_t end = r.out.find('\n', line);
        size_t at = 0;
        std::vector<Leaf> leaves;
        Leaves(r.out.substr(line, end - line), at, leaves, true);
        rows.push_back(leaves);
        line = end + 1;
    }
    return rows;
}

#if defined(QVL_HAVE_SQLITE)

// One SQLite value against one dump leaf.
::testing::AssertionResult Same(sqlite3_stmt* st, int i, const Leaf& l) {
    // The type must be asked for before the text: sqlite3_column_text may convert the value, and
    // the type is undefined after that.
    const int type = sqlite3_column_type(st, i);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    // The byte count is taken after the text, so that it belongs to the converted form. Building
    // the string with that count keeps NULs inside a value, where a plain C string would stop at
    // the first.
    const std::string got = text                  ? std::string(text, sqlite3_column_bytes(st, i))
                            : type == SQLITE_NULL ? "(null)"
                                                  : "";
    bool same = false;
    switch (l.kind) {
        case Leaf::kNull:
            same = type == SQLITE_NULL;
            break;
        case Leaf::kString:
            // Text and blobs both match a dump string. The decimal column is declared TEXT, so it
            // passes only if the dump also writes decimals as strings.
            same = (type == SQLITE_TEXT || type == SQLITE_BLOB) && got == l.text;
            break;
        case Leaf::kNumber:
            if (type == SQLITE_INTEGER)
                same = std::to_string(sqlite3_column_int64(st, i)) == l.text;
            else if (type == SQLITE_FLOAT) {
                // For 0.1 kept in single precision SQLite returns 0.10000000149011612. If the dump
                // prints 0.1, strtod gives a different double, but both sides agree once narrowed
                // to float.
                const double v = sqlite3_column_double(st, i);
                // A single-precision value comes back as the double of the same value.
                same = v == std::strtod(l.text.c_str(), nullptr) ||
                       static_cast<float>(v) == std::strtof(l.text.c_str(), nullptr);
            }
            break;
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "column " << sqlite3_column_name(st, i) << ": " << got
                                         << " (type " << type << "), dump says " << l.text;
}

// Runs one query and puts the result into one string: rows joined by |, columns by commas, and
// null as NULL. Two rows of two columns read a,1|b,0, so one EXPECT_EQ can check a whole result.
std::string One(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\n"
        << sql;
    std::string out;
    // After a failed prepare st is still null. The loop is then skipped, sqlite3_finalize accepts
    // the null, and the caller compares against an empty string.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "|";
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            out += (i ? "," : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
    }
    sqlite3_finalize(st);
    return out;
}

TEST_F(ExportTest, SqliteRowsEqualTheDumpAndKeysBecomeIndexes) {
    const std::string file = Path("DATA.QVL"), out = Path("out.db");
    WriteTable(file + "\\!ITEMS", 300);
    WriteTable(file + "\\!OTHER", 4);
    const QvlResult r = RunQvl({"export", file, "--to", "sqlite", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 tables, 304 records"), std::string::npos) << r.out;

    sqlite3* db = nullptr;
    // Opening read-only fails when the file is missing; a read-write open with the create flag
    // would make an empty database and hide a failed export.
    ASSERT_EQ(sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
              "ITEMS|OTHER");
    for (const char* table : {"ITEMS", "OTHER"}) {
        SCOPED_TRACE(table);
        // The raw dump is checked against the stored columns and the other one against the _iso
        // columns beside them.
        const std::vector<std::vector<Leaf>> raw = DumpRows(file + "\\!" + table, true);
        const std::vector<std::vector<Leaf>> iso = DumpRows(file + "\\!" + table, false);
        sqlite3_stmt* st = nullptr;
        // Rows are matched to the dump by position, so the order by record number is what lines
        // them up.
        ASSERT_EQ(sqlite3_prepare_v2(
                      db, ("SELECT * FROM \"" + std::string(table) + "\" ORDER BY recno").c_str(),
                      -1, &st, nullptr),
                  SQLITE_OK);
        size_t row = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ASSERT_LT(row, raw.size());
            // Dates and times: the stored number, then the ISO form the dump gives.
            size_t leaf = 0;
            // `leaf` counts dump values, not columns, since DATE and TIME each fill two columns
            // from one value. DATE is column 4 and uses leaf 4 of the raw dump; DATE_iso is column
            // 5 and takes leaf 4 of the other dump, as leaf - 1; TIME goes on with leaf 5.
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const std::string name = sqlite3_column_name(st, i);
                if (name.size() > 4 && name.compare(name.size() - 4, 4, "_iso") == 0)
                    EXPECT_TRUE(Same(st, i, iso[row][leaf - 1])) << "row " << row;
                else
                    EXPECT_TRUE(Same(st, i, raw[row][leaf++])) << "row " << row;
            }
            // The loops only visit what the database holds, so this count catches a dump value
            // with no column, and the one on `row` catches missing records.
            EXPECT_EQ(leaf, raw[row].size());
            ++row;
        }
        sqlite3_finalize(st);
        EXPECT_EQ(row, raw.size());
    }
    // The columns: flattened names, the odd name intact as an identifier, typed.
    EXPECT_EQ(One(db,
                  "SELECT name, type FROM pragma_table_info('OTHER') WHERE cid IN "
                  "(0, 1, 4, 5, 12, 16, 17, 19, 21)"),
              "recno,INTEGER|U8,INTEGER|DATE,INTEGER|DATE_iso,TEXT|DEC,TEXT|ADDR_STREET,TEXT|"
              "ADDR_NO,INTEGER|TAGS_2,INTEGER|A\"); DROP TABLE x;--,TEXT");
    EXPECT_EQ(One(db, "SELECT type FROM pragma_table_info('OTHER') WHERE name IN ('F32', 'F64')"),
              "REAL|REAL");
    // The keys: unique, nocase with a descending part, a partial index for blanks left out.
    EXPECT_EQ(One(db,
                  "SELECT name, \"unique\", partial FROM pragma_index_list('ITEMS') "
                  "ORDER BY name"),
              "ITEMS_KID,1,0|ITEMS_KNAME,0,0|ITEMS_KSTREET,0,1");
    // index_xinfo also lists the rowid that SQLite adds to each index entry; the filter on key
    // keeps just the declared parts. The 1 beside ID is the descending -6 of T:KNAME.
    EXPECT_EQ(One(db, "SELECT name, desc, coll FROM pragma_index_xinfo('ITEMS_KNAME') WHERE key"),
              "NAME,0,NOCASE|ID,1,BINARY");
    // INDEXED BY makes the query fail unless that index can serve it, and a partial index can only
    // when the WHERE clause implies its own. Of 300 records 200 are filled in; 50 of those have i
    // divisible by 4 and a blank street, which leaves 150.
    EXPECT_EQ(One(db,
                  "SELECT count(*) FROM ITEMS INDEXED BY ITEMS_KSTREET WHERE "
                  "coalesce(ADDR_STREET, '') <> ''"),
              "150");
    sqlite3_close(db);
    // Path("x") only serves to find the test's directory; no file x is made. A journal or
    // temporary file left there would appear as an extra name.
    EXPECT_EQ(Listing(fs::path(Path("x")).parent_path()),
              (std::vector<std::string>{"DATA.QVL", "out.db"}));
}

// Every failure leaves the output as it was: no database, or the old one untouched, and no
// temporary file.
TEST_F(ExportTest, FailuresLeaveNoDatabaseBehind) {
    const std::string file = Path("DATA.QVL"), out = Path("out.db");
    WriteTable(file + "\\!ITEMS", 2000);
    { std::ofstream(out) << "old"; }
    // The first case lacks --replace and so meets the existing file. Later cases that name `out`
    // add it where needed, so they get as far as the error they are about. An unknown table gives
    // status 1, the others 2.
    const FailureCase cases[] = {
        {{"export", file, "--to", "sqlite", out}, 2, "already exists"},
        {{"export", Path("NONE.QVL"), "--to", "sqlite", out, "--replace"}, 2, "file not found"},
        {{"export", file, "--table", "NOPE", "--to", "sqlite", out, "--replace"}, 1, "no table"},
        {{"export", file, "--to", "sqlite", Path("no/such/dir.db")}, 2, "cannot create"},
        {{"export", file, "--to", "sqlite", fs::path(Path("x")).parent_path().string()},
         2,
         "is a directory"},
        {{"export", file, "--to", "csv", out}, 2, "unknown destination"},
        {{"export", file, out}, 2, "export takes"},
    };
    ExpectFailures(cases, out);
    // --replace replaces, with one table asked for.
    QvlResult r = RunQvl({"export", file, "--table", "items", "--to", "sqlite", out, "--replace"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadWholeFile(out), "old");

    // A damaged file: the export stops, exit 2, and neither OUT.db nor a temporary file stays.
    fs::remove(out);
    const uintmax_t length = fs::file_size(file);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // The junk runs from one third to five sixths of the file: of 60000 bytes, 20000 up to
        // 50000. The start and end stay whole and the length does not change. Opening for both
        // reading and writing keeps the old content.
        f.seekp(static_cast<std::streamoff>(length / 3));
        const std::string junk(static_cast<size_t>(length / 2), '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    r = RunQvl({"export", file, "--to", "sqlite", out});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(Listing(fs::path(Path("x")).parent_path()), (std::vector<std::string>{"DATA.QVL"}));
}

#else

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so even a link that points nowhere counts as something
    // left behind. The error_code form reports a failure as not existing instead of throwing.
    return fs::exists(fs::symlink_status(path, ec));
}

TEST_F(ExportTest, WithoutSqliteTheVerbSaysSo) {
    const std::string file = Path("DATA.QVL"), out = Path("out.db");
    WriteTable(file + "\\!ITEMS", 1);
    const QvlResult r = RunQvl({"export", file, "--to", "sqlite", out});
    // Status 1 sets a build without SQLite apart from the status 2 that bad arguments and bad
    // files get in the other tests.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not available"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out));
}

#endif

// ---- --to postgres -------------------------------------------------------------------------

// Every failure leaves no script behind and an existing one untouched; a damaged file stops the
// export with exit 2, and a script cut short that way ends in ROLLBACK.
TEST_F(ExportTest, PostgresFailuresLeaveNoScriptBehind) {
    const std::string file = Path("DATA.QVL"), out = Path("out.sql");
    WriteTable(file + "\\!ITEMS", 400);
    { std::ofstream(out) << "old"; }
    // Cases without -o would write the script to standard output, so they too must leave `out`
    // alone. The schema name of 64 characters is one byte over PostgreSQL's usual limit for names,
    // beyond which the server would cut it short.
    const FailureCase cases[] = {
        {{"export", file, "--to", "postgres", "-o", out}, 2, "already exists"},
        {{"export", Path("NONE.QVL"), "--to", "postgres"}, 2, "file not found"},
        {{"export", file, "--table", "NOPE", "--to", "postgres"}, 1, "no table"},
        {{"export", file, "--to", "postgres", "-o", Path("no/such/dir.sql")}, 2, "cannot create"},
        {{"export", file, "--to", "postgres", "--schema", std::string(64, 's')}, 2, "63 bytes"},
        {{"export", file, "--to", "postgres", out}, 2, "takes one FILE"},
        {{"export", file, "--to", "sqlite", out, "--schema", "s"}, 2, "for --to postgres"},
    };
    ExpectFailures(cases, out);

#if !defined(_WIN32)
    // The finished script takes its name by a rename, which must never replace a device.
    {
        const QvlResult r =
            RunQvl({"export", file, "--to", "postgres", "-o", "/dev/null", "--replace"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        // Checks the device itself and not only the message, because a rename over it would have
        // left an ordinary file in its place.
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
#endif

    // Damage where the export meets it after it has begun: where in the file the pages of the
    // last records lie depends on how the pages were placed, so a few places are tried, each
    // on a fresh copy, until one stops an export that had begun its script.
    std::vector<char> image;
    {
        std::ifstream in(file, std::ios::binary);
        // The intact bytes are kept in memory, so every attempt starts from the same file and
        // damage does not add up.
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t length = image.size();
    bool cutShort = false;
    // Each attempt overwrites an eighth of the file. The last starts at 5/6 and ends at 23/24, so
    // the fill stays inside the buffer; for 24000 bytes that is 20000 up to 23000.
    for (const size_t at : {length / 2, length * 2 / 3, length * 3 / 4, length * 5 / 6}) {
        SCOPED_TRACE(at);
        {
            std::vector<char> damaged = image;
            std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                      damaged.begin() + static_cast<std::ptrdiff_t>(at + length / 8), '\x5A');
            // The stream is a temporary that closes at the end of the statement, so the damaged
            // file is complete on disk before qvl opens it.
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        // Clears the "old" file on the first pass. If it stayed, the refusal to overwrite would
        // give the same status 2 as the damage.
        fs::remove(out);
        QvlResult r = RunQvl({"export", file, "--to", "postgres", "-o", out});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(Listing(fs::path(out).parent_path()), (std::vector<std::string>{"DATA.QVL"}));
        // The same export again, now to standard output. What has been written there cannot be
        // taken back, so the script itself has to end in a way that undoes its work when loaded.
        r = RunQvl({"export", file, "--to", "postgres"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out.find("COMMIT;"), std::string::npos);
        if (r.out.empty()) continue;  // stopped before the script began
        EXPECT_GE(r.out.size(), 10u);
        // The expectation above does not stop the test, so this guard keeps size() - 10 from
        // wrapping round on a shorter output. ROLLBACK; and its newline are exactly 10 characters.
        if (r.out.size() >= 10) {
            EXPECT_EQ(r.out.compare(r.out.size() - 10, 10, "ROLLBACK;\n"), 0)
                << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
        }
        cutShort = true;
        break;
    }
    // Without this the test would pass even if every attempt stopped before writing anything, and
    // the ending would never have been looked at.
    EXPECT_TRUE(cutShort) << "no damage stopped an export that had begun";
}

#if !defined(_WIN32)

// A PostgreSQL server of its own for one test: initdb in a temporary directory, listening only
// on a Unix socket there, stopped and removed at the end whatever happened. As root the server
// runs as the user postgres (it refuses root).
class ThrowAwayPostgres {
  public:
    // Empty when the server runs; else why it cannot.
    std::string Start() {
        // Looks first beside the pg_ctl on the PATH, then in the versioned directories under
        // /usr/lib/postgresql, and takes the first that holds both programs. They are often not on
        // the PATH even where the server is installed.
        bin_ = Capture(
            "for d in $(dirname \"$(command -v pg_ctl 2>/dev/null)\" 2>/dev/null) "
            "/usr/lib/postgresql/*/bin; do [ -x \"$d/initdb\" ] && [ -x \"$d/pg_ctl\" ] "
            "&& { echo \"$d\"; break; }; done");
        while (!bin_.empty() && bin_.back() == '\n') bin_.pop_back();
        if (bin_.empty()) return "no PostgreSQL server programs (initdb, pg_ctl) on this machine";
        if (Capture("command -v psql").empty()) return "no psql on this machine";
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qvlpg.XXXXXX";
        if (::mkdtemp(dir) == nullptr) return "cannot make a temporary directory";
        // Stored before anything else can fail, so the destructor removes the directory even when
        // Start returns early with a reason.
        dir_ = dir;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (pw == nullptr)
                return "running as root and there is no user postgres for the server";
            // initdb will run as postgres and must create data inside this directory, which
            // mkdtemp opens to its owner only.
            if (::chown(dir, pw->pw_uid, pw->pw_gid) != 0) return "cannot hand the directory over";
            as_ = "runuser -u postgres -- ";
        }
        // The user name qvl must match the one Psql connects with, and trust lets it in without a
        // password. The output goes to a log, which becomes part of the reason returned on
        // failure.
        const std::string initdb = as_ + bin_ + "/initdb -D " + dir_ +
                                   "/data -A trust -U qvl -E UTF8 --no-locale --no-sync >" + dir_ +
                                   "/initdb.log 2>&1";
        if (std::system(initdb.c_str()) != 0)
            return "initdb failed: " + Capture("cat " + dir_ + "/initdb.log");
        // -w makes pg_ctl wait, up to 60 seconds, until the server accepts connections, so the
        // first query needs no retry. -k puts the socket in the directory that Psql passes as its
        // host, and the empty listen_addresses turns TCP off.
        const std::string start = as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                                  "/server.log -w -t 60 -o \"-k " + dir_ +
                                  " -c listen_addresses='' -F\" start >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0)
            return "the server did not start: " + Capture("cat " + dir_ + "/server.log");
        started_ = true;
        return std::string();
    }
    // The server is stopped before its directory is removed. An immediate stop skips the orderly
    // shutdown, which costs nothing as the data is deleted next. The error_code form of remove_all
    // keeps a file system error from throwing out of a destructor.
    ~ThrowAwayPostgres() {
        if (started_)
            std::system(
                (as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1")
                    .c_str());
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    // psql on the server's socket; its output, with the exit status in *status.
    std::string Psql(const std::string& args, int* status = nullptr) const {
        // `args` goes into a shell command as it stands, so the caller must quote what the shell
        // would change. Error messages land in the same output, which is overwritten by the next
        // call. *status gets the raw result of std::system, where 0 is success.
        const std::string out = dir_ + "/psql.out";
        const int rc = std::system(
            ("psql -X -q -h " + dir_ + " -U qvl -d postgres " + args + " >" + out + " 2>&1")
                .c_str());
        if (status != nullptr) *status = rc;
        return ReadWholeFile(out);
    }
    std::string Query(const std::string& sql) const {
        // The SQL travels in a file, so the quotes and semicolons in it, including those of the
        // schema name, do not pass through the shell. The result ends in a newline, which expected
        // values must include. An SQL error comes back as text and fails the comparison.
        const std::string file = dir_ + "/query.sql";
        { std::ofstream(file) << sql << "\n"; }
        return Psql("-At -v ON_ERROR_STOP=1 -f " + file);
    }

  private:
    // Returns just the command's standard output. A command that cannot be run gives an empty
    // string, which Start treats as not found.
    static std::string Capture(const std::string& command) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    std::string bin_, dir_, as_;
    bool started_ = false;
};

// The fields of one line of COPY ... TO STDOUT, unescaped; a null is "\N" kept as it is.
std::vector<std::string> CopyFields(const std::string& line) {
    // Starts with one empty field, so a line with n tabs gives n + 1 fields, empty ones included.
    // A tab in the data arrives as a backslash and a t, so only real tabs separate fields.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            out.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            if (e == 'N')
                out.back() += "\\N";
            else
                out.back() += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::string FromHex(const std::string& s) {
    std::string out;
    // Skips the \x that PostgreSQL puts before bytea in hex: \x4142 gives AB, and \x alone gives
    // an empty string.
    for (size_t i = 2; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// A time as PostgreSQL writes it leaves out trailing zeros of the fraction.
std::string TimeText(std::string t) {
    // A time without a fraction must be left alone, or 12:30:00 would lose zeros that count. With
    // one, 12:30:00.50 becomes 12:30:00.5 and 12:30:00.00 becomes 12:30:00. The test trims both
    // sides, so either may carry the zeros.
    if (t.find('.') == std::string::npos) return t;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
}

// The script loaded into a real server by psql: every row and value equals the dump, the keys
// are indexes of the right kind, and a schema and prefix that try to break out of their quotes
// stay names.
TEST_F(ExportTest, PostgresScriptLoadsIntoAServerAsTheDumpSays) {
    ThrowAwayPostgres pg;
    if (const std::string why = pg.Start(); !why.empty())
        GTEST_SKIP() << "PostgreSQL test skipped: " << why;

    const std::string file = Path("DATA.QVL"), script = Path("out.sql");
    WriteTable(file + "\\!ITEMS", 300);
    WriteTable(file + "\\!OTHER", 4);
    // The quote would close the identifier if it were copied unescaped, and the rest would then
    // run as SQL. The trailing -- would hide what follows it.
    const std::string schema = "s\"; DROP SCHEMA public; --";
    const QvlResult r = RunQvl(
        {"export", file, "--to", "postgres", "-o", script, "--schema", schema, "--prefix", "p_"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only record 5 of ITEMS has a NUL in text. The binary memos hold NULs too but are not
    // counted, because bytea can store them.
    EXPECT_NE(r.err.find("warning: 1 record holds NUL characters"), std::string::npos) << r.err;
    int status = 0;
    const std::string load = pg.Psql("-f " + script, &status);
    ASSERT_EQ(status, 0) << load;
    // Psql collects the server's messages with the output, so a warning fails the test even when
    // psql exits with 0.
    EXPECT_EQ(load.find("WARNING"), std::string::npos) << load;

    EXPECT_EQ(pg.Query("SELECT string_agg(table_schema || '.' || table_name, '|' ORDER BY "
                       "table_name) FROM information_schema.tables WHERE table_schema NOT IN "
                       "('pg_catalog', 'information_schema')"),
              schema + ".p_ITEMS|" + schema + ".p_OTHER\n");
    // The schema as an SQL identifier with its inner quote doubled, followed by the dot that joins
    // it to a table name. Table names are quoted as well, since PostgreSQL folds unquoted ones to
    // lower case and would not find p_ITEMS.
    const std::string q = "\"s\"\"; DROP SCHEMA public; --\".";
    for (const char* table : {"ITEMS", "OTHER"}) {
        SCOPED_TRACE(table);
        const std::vector<std::vector<Leaf>> raw = DumpRows(file + "\\!" + table, true);
        const std::vector<std::vector<Leaf>> iso = DumpRows(file + "\\!" + table, false);
        const std::string names = pg.Query(
            "SELECT string_agg(column_name, E'\\t' ORDER BY ordinal_position) FROM "
            "information_schema.columns WHERE table_name = 'p_" +
            std::string(table) + "'");
        // The names were joined with tabs, so the COPY splitter takes them apart too. The newline
        // psql adds is cut off first, or it would become part of the last name.
        const std::vector<std::string> columns = CopyFields(names.substr(0, names.size() - 1));
        // COPY writes a line feed in a value as an escape, so each real newline ends a row. Column
        // 1 is recno, which gives the order of the dump.
        const std::string rows =
            pg.Query("COPY (SELECT * FROM " + q + "\"p_" + table + "\" ORDER BY 1) TO STDOUT");
        size_t row = 0, line = 0;
        for (; line < rows.size(); ++row) {
            const size_t end = rows.find('\n', line);
            const std::vector<std::string> got = CopyFields(rows.substr(line, end - line));
            line = end + 1;
            ASSERT_LT(row, raw.size());
            ASSERT_EQ(got.size(), columns.size());
            size_t leaf = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const bool isIso = columns[i].size() > 4 &&
                                   columns[i].compare(columns[i].size() - 4, 4, "_iso") == 0;
                const Leaf& want = isIso ? iso[row][leaf - 1] : raw[row][leaf++];
                std::string value = got[i], expected = want.text;
                if (want.kind == Leaf::kNull) expected = "\\N";
                // PostgreSQL text holds no NUL: the export leaves them out.
                if (columns[i] != "BITS") std::erase(expected, '\0');
                if (columns[i] == "BITS") value = FromHex(value);
                if (isIso && columns[i].find("TIME") != std::string::npos) {
                    value = TimeText(value);
                    expected = TimeText(expected);
                }
                EXPECT_EQ(value, expected) << "row " << row << " column " << columns[i];
            }
            EXPECT_EQ(leaf, raw[row].size());
        }
        EXPECT_EQ(row, raw.size());
    }
    // indexdef is the server's own rendering, so the casts and the missing quotes round recno are
    // its style. Ignoring case is done here by indexing lower("NAME"), and the primary key on
    // recno adds a fourth index that the table's own keys do not have.
    EXPECT_EQ(pg.Query("SELECT string_agg(indexdef, '|' ORDER BY indexname) FROM pg_indexes WHERE "
                       "tablename = 'p_ITEMS'"),
              "CREATE UNIQUE INDEX \"p_ITEMS_KID\" ON " + q +
                  "\"p_ITEMS\" USING btree (\"ID\")|"
                  "CREATE INDEX \"p_ITEMS_KNAME\" ON " +
                  q +
                  "\"p_ITEMS\" USING btree (lower(\"NAME\"), "
                  "\"ID\" DESC)|CREATE INDEX \"p_ITEMS_KSTREET\" ON " +
                  q +
                  "\"p_ITEMS\" USING btree "
                  "(\"ADDR_STREET\") WHERE (COALESCE(\"ADDR_STREET\", ''::text) <> ''::text)|"
                  "CREATE UNIQUE INDEX \"p_ITEMS_pkey\" ON " +
                  q + "\"p_ITEMS\" USING btree (recno)\n");
    // Positions count from 1 here, one more than the column numbers in the SQLite test. BITS is
    // the 24th and last column, so this list also moves when WriteTable gains a field.
    EXPECT_EQ(pg.Query("SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY "
                       "ordinal_position) FROM information_schema.columns WHERE table_name = "
                       "'p_OTHER' AND ordinal_position IN (1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 24)"),
              "recno bigint,U8 smallint,I16 smallint,U16 integer,DATE bigint,DATE_iso date,"
              "F32 real,F64 double precision,DEC numeric,NAME text,BITS bytea\n");
}

#endif

}  // namespace
}  // namespace qvl::test
