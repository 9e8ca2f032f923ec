/*
 * Turns the command line of qvl into an Args record and takes a verb's single operand from its
 * text to an open Snapshot. ParseArgs accepts an option whatever the verb is and notes its name in
 * Args::given; OptionNotTaken then holds those names against the verb's row in kVerbHelp, so the
 * two calls belong together. OpenWholeFile builds on OpenOperand, which builds on PrepareOperand,
 * where the name is split, the path probed and the owner found. Out and Outf share one remembered
 * write error, which FinishOutput turns into the exit status, so FinishOutput has to be the last
 * use of stdout.
 */
#include "tools/qvl/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/error_codes.h"
#include "tables/table_names.h"
#include "tools/qvl/probe.h"
#include "tools/qvl/terminal.h"

namespace qvl::tool {

namespace {

// The doubled backslashes are C++ escapes: "\\!" prints as \!. The literals join into one string,
// so each line has to carry its own \n. The exit statuses told here restate kExitOk, kExitFailed
// and kExitUnreadable and have to change with them.
constexpr const char kToolHelp[] =
    "usage: qvl VERB [OPTIONS] FILE[\\!TABLE]\n"
    "\n"
    "Looks inside Quorvel files. Every verb but build, pack and recover opens the\n"
    "file read-only and shares it with the programs using it; nothing is written.\n"
    "\n"
    "verbs:\n"
    "  info FILE             header, regions, pages, records per kind, pending commit\n"
    "  info FILE --map OUT.svg\n"
    "                        the same, and a picture of the file's pages\n"
    "  tables FILE           each table with its number and record count\n"
    "  schema FILE[\\!TABLE]  the stored definition of one table or of all\n"
    "  dump FILE\\!TABLE      every data record, field by field\n"
    "  check FILE            verifies the layout, the tree and the tables\n"
    "  export FILE --to sqlite OUT.db\n"
    "                        copies the tables into a new SQLite database\n"
    "  export FILE --to postgres [-o FILE]\n"
    "                        writes the tables as an SQL script for PostgreSQL\n"
    "  build FILE\\!TABLE     builds the table's keys (or one key) from its records\n"
    "  pack FILE\\!TABLE      builds the keys and gives the free space back\n"
    "  locks FILE            which locks of the sharing protocol are held now\n"
    "  recover FILE          finishes or undoes a commit left unfinished (FILE.bak\n"
    "                        keeps a copy)\n"
    "\n"
    "A table is named FILE\\!TABLE, with a backslash before the '!'; a name without\n"
    "\\! addresses the table UNNAMED. A file name without an extension that does not\n"
    "exist as written gets .QVL. Quote names that hold \\! in the shell:\n"
    "'DATA\\!CUSTOMERS'.\n"
    "\n"
    "An enciphered file takes its owner from the environment variable QVL_OWNER or\n"
    "from a prompt that does not echo. --owner TEXT works too, but other users can\n"
    "read command lines, so qvl warns when it is used. A file in clear is read\n"
    "without an owner.\n"
    "\n"
    "exit status: 0 done (check: sound), 1 request failed (check: findings),\n"
    "2 wrong usage or the file cannot be read.\n"
    "\n"
    "qvl VERB --help shows the help of a verb; qvl --version the version.\n";

// Said in every verb's help.
constexpr const char kOwnerHelp[] =
    "\n"
    "An enciphered file takes its owner from QVL_OWNER or a prompt; --owner TEXT\n"
    "works too (with a warning: other users can read command lines).\n";

// One row per verb serves both the help and the option check, so a verb without a row has no help
// text and has each option in Args::given refused.
struct VerbHelp {
    const char* verb;
    // Names separated by single spaces, spelled exactly as ParseArgs pushes them into Args::given.
    // An empty string means that none of those options is taken.
    const char* options;  // the options the verb takes besides --help and --owner
    const char* text;
};

// A new option needs a branch in ParseArgs and its name in the rows of the verbs that take it;
// without the latter OptionNotTaken reports it. The info row leaves out -o although its text
// mentions it, because ParseArgs removes -o from the list once it has served as the picture's
// name. Some texts hold '%' signs, so they must not be passed to Outf as the format.
constexpr VerbHelp kVerbHelp[] = {
    {"info", "--map",
     "usage: qvl info FILE [--map OUT.svg]\n"
     "\n"
     "Shows the file header (signature, change counter, number counter, root page,\n"
     "log bounds), each non-empty region with its pages and bytes, the leaf and index\n"
     "pages and the tree height, the records per kind, what run-length compression\n"
     "saves, the file length against the end of the page area, and whether a commit\n"
     "log is pending, the control file of the last multi-file transaction (where\n"
     "the file holds its marker), and per region its pages by how full they are\n"
     "(0-25%, 25-50%, 50-75%, 75-100% of the block) and the free slots. When the\n"
     "file has problems,\n"
     "their number goes to stderr (qvl check lists them) and the exit status is 1.\n"
     "  --map OUT.svg    also draws the file as an SVG picture: the header, the\n"
     "                   regions and the log in proportion, then every slot of every\n"
     "                   region as a cell coloured by its page's kind (index, table\n"
     "                   names, definitions, keys, memo chunks, data), darker the\n"
     "                   fuller, free slots blank; a legend and the totals\n"
     "                   (qvl info --map FILE -o OUT.svg works too)\n"},
    {"tables", "",
     "usage: qvl tables FILE\n"
     "\n"
     "Lists each table of the file in name order with its table number and the\n"
     "record count of its statistics.\n"},
    {"schema", "",
     "usage: qvl schema FILE          (every table)\n"
     "       qvl schema FILE\\!TABLE   (one table)\n"
     "\n"
     "Shows the stored definition: the record length, the record count and the\n"
     "table flags a program stored (SEND FLAGS=); each field with its type, offset,\n"
     "size, dimensions, decimal places and whether it overlays other fields; each\n"
     "key with its attributes and components; each memo and BLOB.\n"},
    {"dump", "--format --limit --salvage --raw --key --blobs",
     "usage: qvl dump FILE\\!TABLE [--format table|csv|jsonl] [--limit N] [--salvage]\n"
     "                [--raw] [--key NAME] [--blobs omit|base64|size]\n"
     "\n"
     "Writes every data record of the table in record-number order, decoded field by\n"
     "field from the stored definition, with its record number (@recno).\n"
     "  --key NAME       in the order of that key's entries instead (its name as the\n"
     "                   schema shows it, any case; records without an entry are left out)\n"
     "  --format table   aligned columns (default)\n"
     "  --format csv     RFC 4180: header line, CRLF line ends, quoted where needed\n"
     "  --format jsonl   one JSON object per line\n"
     "  --limit N        at most N records\n"
     "  --salvage        on a damaged file: skip the pages that cannot be read and go\n"
     "                   on with every readable leaf page of the file; what was\n"
     "                   skipped goes to stderr, and the exit status is 1\n"
     "  --raw            dates and times as their stored numbers\n"
     "  --blobs omit     BLOBs left out\n"
     "  --blobs base64   BLOBs as base64 text (default of csv and jsonl)\n"
     "  --blobs size     BLOBs as their size in bytes (default of table)\n"
     "Memos follow the fields, as text; BLOBs follow as --blobs says.\n"
     "Overlaying fields are left out; structures and arrays are spelled OUTER.INNER\n"
     "and NAME[1] in the flat forms, nested in JSON. Text is converted to UTF-8.\n"
     "DATE and TIME fields are written as ISO 8601 (2025-06-30, 13:45:10.25) in the\n"
     "table and jsonl forms, as their stored numbers in CSV.\n"
     "Progress goes to stderr when stderr is a terminal.\n"},
    {"check", "",
     "usage: qvl check FILE\n"
     "\n"
     "Walks the whole file and verifies the header, the regions and their slots,\n"
     "every page (sizes, records, padding, key order within and across pages, index\n"
     "entries and levels, the empty-key record, record lengths) and every table (name\n"
     "record, complete definition, statistics, data count, table and record\n"
     "numbers). One line per finding with its page and key and, where one applies,\n"
     "the site code. A damaged header is described field by field. A pending commit\n"
     "is read through its log, as any reader would, and reported.\n"
     "exit status: 0 sound, 1 findings, 2 the file cannot be read.\n"},
    {"export", "--table --to --replace -o --schema --prefix",
     "usage: qvl export FILE [--table T]... --to sqlite OUT.db [--replace]\n"
     "       qvl export FILE [--table T]... --to postgres [-o FILE [--replace]]\n"
     "                  [--schema NAME] [--prefix P]\n"
     "\n"
     "Copies the tables of the file (all, or those named by --table) into a new\n"
     "SQLite database: one SQLite table per table, named as the table, with its\n"
     "record number as the INTEGER PRIMARY KEY \"recno\" and a column per field.\n"
     "Field names lose their prefix (CUS:NAME becomes NAME); arrays become NAME_1,\n"
     "NAME_2, structures GROUP_FIELD. Integers, dates and times are INTEGER, reals\n"
     "REAL, decimals TEXT with their exact digits, text TEXT in UTF-8. A DATE or\n"
     "TIME field gets a second column NAME_iso with its ISO 8601 form. Every key\n"
     "becomes an index (UNIQUE, DESC components, COLLATE NOCASE, and a partial index\n"
     "for a key that leaves out blank values).\n"
     "The whole export is one transaction, written to a temporary file next to\n"
     "OUT.db and renamed at the end: OUT.db is there complete or not at all. An\n"
     "existing OUT.db is refused unless --replace is given.\n"
     "Memos follow the fields: text memos as TEXT, binary memos and BLOBs as BLOB.\n"
     "--to postgres writes the same tables as one SQL script for psql -f, to stdout\n"
     "or to -o FILE: CREATE TABLE with PostgreSQL types (decimals as numeric, dates\n"
     "and times with date and time columns, memos as text, binary memos and BLOBs as\n"
     "bytea), the rows as COPY ... FROM stdin, then the primary key on recno and the\n"
     "indexes (a case-insensitive key on lower(column)), all in one transaction that\n"
     "commits at the end of the script.\n"
     "  -o FILE          the script into FILE (refused when it exists, unless --replace)\n"
     "  --schema NAME    the tables in that schema (created when missing)\n"
     "  --prefix P       P before every table name\n"
     "Progress goes to stderr when stderr is a terminal.\n"
     "exit status: 0 done, 1 the export failed, 2 wrong usage or the file or OUT.db\n"
     "cannot be read or written (a damaged file included).\n"},
    {"build", "--key --full",
     "usage: qvl build FILE\\!TABLE [--key NAME] [--full]\n"
     "\n"
     "Builds the keys of the table from its records, as a program's BUILD does: each\n"
     "key that is not an index gets the entries its records lack (records added\n"
     "without their keys, an interrupted build). Writes to the file: it is opened\n"
     "read/write denying writes to others, after the programs writing it now.\n"
     "  --key NAME       only that key (its name as the schema shows it, any case; with\n"
     "                   or without the prefix); an index is built only this way\n"
     "  --full           every entry anew, not only the missing ones\n"
     "Records that would duplicate a unique key are left out of it and named by the\n"
     "exit status 1; a later build retries them. A progress bar goes to stderr when\n"
     "stderr is a terminal; Ctrl-C stops the build, which keeps the key as it was\n"
     "before the interrupted pass, and the file sound.\n"
     "exit status: 0 built, 1 not built (or duplicates), 2 the file cannot be read.\n"},
    {"pack", "",
     "usage: qvl pack FILE\\!TABLE\n"
     "\n"
     "Builds every key of the table that is not an index (as qvl build), then cuts\n"
     "the file to its content, and shows the file's size before and after. Writes to\n"
     "the file, as qvl build does; Ctrl-C stops it the same way.\n"},
    {"locks", "",
     "usage: qvl locks FILE\n"
     "\n"
     "Shows which locks of the sharing protocol are held on the file now: the reader\n"
     "slots held (by their numbers), whether a process holds the writer byte (it is\n"
     "in writer mode), whether the all-slots range is taken (a writer is committing),\n"
     "and whether a commit is pending in the log, and if so whether a writer is\n"
     "still there to finish it. Each range is probed without waiting and given back\n"
     "at once: the processes holding locks never notice. What \"the file is busy\"\n"
     "means at a site.\n"},
    {"recover", "",
     "usage: qvl recover FILE\n"
     "\n"
     "Finishes or undoes a commit that a process left unfinished (after a crash or a\n"
     "power loss), exactly as the next program to open the file for writing would:\n"
     "rolled forward when its log is complete, rolled back when it is not or when its\n"
     "multi-file transaction had not reached its commit point. The file is copied to\n"
     "FILE.bak first. Refused while another process has the file open, and when\n"
     "FILE.bak exists. Says what it did; qvl check then finds the file clean.\n"
     "exit status: 0 done (or nothing pending), 1 refused or not finished, 2 the file\n"
     "cannot be read.\n"},
};

// The match is exact and case-sensitive: "info" is found, "Info" is not. The pointer leads into
// the constant table, so it stays valid for the whole run; null means an unknown verb, which the
// callers handle.
const VerbHelp* FindVerb(const std::string& verb) {
    for (const VerbHelp& h : kVerbHelp)
        if (verb == h.verb) return &h;
    return nullptr;
}

// Reads the value of option `name` at argv[*i], written either as --limit=5 or as --limit 5. In
// the second form *i moves on to the value, so the caller's loop does not see it again as an
// operand.
bool TakeValue(int argc, char** argv, int* i, const char* name, std::string* value,
               std::string* error) {
    const char* a = argv[*i];
    const size_t n = std::strlen(name);
    // With "--limit=5", n is 7, a[7] is '=' and the value starts at a + 8. "--limit=" gives an
    // empty value and still succeeds, so options that need some text check for that themselves.
    if (std::strncmp(a, name, n) == 0 && a[n] == '=') {
        *value = a + n + 1;
        return true;
    }
    // The next argument is taken whatever it looks like, even with a leading '-'; the one thing
    // that fails here is the end of the argument list.
    if (*i + 1 >= argc) {
        *error = std::string("option ") + name + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

// Tells whether `a` is the option itself or the option with "=value" attached. Longer words do not
// match: "--tox" is not "--to", because a[2 + 2] is 'x'.
bool IsOption(const char* a, const char* name) {
    const size_t n = std::strlen(name);
    // Reading a[n] is within bounds because it happens after the first n characters have matched;
    // at worst it is the terminating zero.
    return std::strncmp(a, name, n) == 0 && (a[n] == '\0' || a[n] == '=');
}

// Decides whether the word after --map is the picture's name. Something has to stand before the
// extension, hence n > 4, and the extension counts in all lower or all upper case, not mixed as in
// ".Svg".
bool EndsWithSvg(const char* a) {
    const size_t n = std::strlen(a);
    return n > 4 && (std::strcmp(a + n - 4, ".svg") == 0 || std::strcmp(a + n - 4, ".SVG") == 0);
}

// Changes the ASCII letters A to Z and no other byte, so the result does not depend on the locale
// and UTF-8 sequences stay intact.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// State of standard output: the error number of the first failed write, 0 while all went.
int outputError = 0;

// Keeps the first failure, since later ones are often mere consequences of it. EIO stands in when
// the library left errno at 0, because a 0 in outputError would mean success.
void NoteOutputFailure() {
    if (outputError == 0) outputError = errno != 0 ? errno : EIO;
}

}  // namespace

void Complain(const std::string& text) {
    std::fprintf(stderr, "qvl: %s\n", text.c_str());
}

bool OutputOk() {
    return outputError == 0;
}

// Once a write has failed nothing more is sent, so a verb may go on calling this without checking
// each result. True does not yet mean that the text has arrived: stdout may be buffered, and a
// full disk can show up as late as the flush in FinishOutput.
bool Out(const std::string& text) {
    if (outputError != 0) return false;
    // Cleared so that NoteOutputFailure cannot pick up an errno left over from some earlier,
    // unrelated call.
    errno = 0;
    // A short count reveals a failure of this write, ferror also one that the stream remembers
    // from before. Empty text writes 0 of 0 bytes and passes.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout))
        NoteOutputFailure();
    return outputError == 0;
}

// The printf form of Out, with the same remembered error. The format has to be a literal of the
// program; text from a file or an argument goes in through %s.
bool Outf(const char* format, ...) {
    if (outputError != 0) return false;
    va_list ap;
    va_start(ap, format);
    errno = 0;
    const int n = std::vfprintf(stdout, format, ap);
    va_end(ap);
    // vfprintf returns a negative number on failure; 0 is a valid result for output that came out
    // empty.
    if (n < 0 || std::ferror(stdout)) NoteOutputFailure();
    return outputError == 0;
}

// Call it once, after all other output, with the status the verb returned. Any write error
// replaces that status, even a 1 from a failed request, so a script does not take a truncated dump
// for a complete one.
int FinishOutput(int status) {
    errno = 0;
    // The flush pushes out what is still buffered, so errors that Out and Outf could not see yet
    // are noted here, before the stream is gone.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteOutputFailure();
    errno = 0;
    // Closing can fail although the flush went through, as some file systems report write errors
    // at close. After this line stdout must not be used again.
    if (std::fclose(stdout) != 0) NoteOutputFailure();
    if (outputError == 0) return status;
    Complain(std::string("cannot write the output: ") + std::strerror(outputError));
    return kExitUnreadable;
}

// Walks argv once, left to right. Options may stand before, between or after the operands, and a
// repeated option keeps its last value, except --table, which collects. On failure *out holds what
// was read up to that point and should not be used.
bool ParseArgs(int argc, char** argv, Args* out, std::string* error) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A lone "-" counts as an operand, as does everything after "--", so a file name starting
        // with '-' can be given as: qvl info -- -odd.QVL.
        if (operandsOnly || a[0] != '-' || a[1] == '\0') {
            // The first operand is the verb wherever it stands: "qvl --limit 5 dump F" gives the
            // verb dump and the operand F, since TakeValue has already consumed the 5.
            if (out->verb.empty())
                out->verb = a;
            else
                out->operands.push_back(a);
            continue;
        }
        std::string value;
        if (std::strcmp(a, "--") == 0) {
            operandsOnly = true;
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            // Parsing goes on after --help and --version, so an unknown option later in the line
            // still makes the whole call fail.
            out->help = true;
        } else if (std::strcmp(a, "--version") == 0) {
            out->version = true;
        } else if (IsOption(a, "--format")) {
            if (!TakeValue(argc, argv, &i, "--format", &value, error)) return false;
            // Format names are accepted in any case and stored in lower case, so later comparisons
            // need one spelling. The BLOB forms below are compared as typed.
            const std::string format = Lower(value);
            if (format != "table" && format != "csv" && format != "jsonl") {
                *error = "unknown format '" + value + "' (table, csv or jsonl)";
                return false;
            }
            out->format = format;
            out->given.push_back("--format");
        } else if (IsOption(a, "--limit")) {
            if (!TakeValue(argc, argv, &i, "--limit", &value, error)) return false;
            char* end = nullptr;
            // Base 10 is fixed, so "010" means ten and not an octal eight. A number too large for
            // long long comes back as its largest value, which in practice limits nothing.
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // The test for an empty value is needed because strtoll leaves `end` on the
            // terminating zero there, just as after a good number. "12x" stops at 'x' and is
            // refused. 0 is allowed; negatives are not, as -1 in Args::limit means no limit.
            if (value.empty() || *end != '\0' || n < 0) {
                *error = "--limit needs a number of records, not '" + value + "'";
                return false;
            }
            out->limit = n;
            out->given.push_back("--limit");
        } else if (std::strcmp(a, "--salvage") == 0) {
            out->salvage = true;
            out->given.push_back("--salvage");
        } else if (std::strcmp(a, "--full") == 0) {
            out->full = true;
            out->given.push_back("--full");
        } else if (std::strcmp(a, "--raw") == 0) {
            out->raw = true;
            out->given.push_back("--raw");
        } else if (IsOption(a, "--key")) {
            if (!TakeValue(argc, argv, &i, "--key", &value, error)) return false;
            out->key = value;
            out->given.push_back("--key");
        } else if (IsOption(a, "--blobs")) {
            if (!TakeValue(argc, argv, &i, "--blobs", &value, error)) return false;
            if (value != "omit" && value != "base64" && value != "size") {
                *error = "unknown BLOB form '" + value + "' (omit, base64 or size)";
                return false;
            }
            out->blobs = value;
            out->given.push_back("--blobs");
        } else if (IsOption(a, "--table")) {
            if (!TakeValue(argc, argv, &i, "--table", &value, error)) return false;
            // Appends rather than overwrites: "--table A --table B" exports both, in that order.
            out->tables.push_back(value);
            out->given.push_back("--table");
        } else if (IsOption(a, "--to")) {
            if (!TakeValue(argc, argv, &i, "--to", &value, error)) return false;
            out->to = Lower(value);
            if (out->to != "sqlite" && out->to != "postgres") {
                *error = "unknown destination '" + value + "' (sqlite or postgres)";
                return false;
            }
            out->given.push_back("--to");
        } else if (IsOption(a, "--map")) {
            // --map OUT.svg, --map=OUT.svg, or --map with the picture's name in -o.
            const bool named = a[5] == '=' || (i + 1 < argc && EndsWithSvg(argv[i + 1]));
            // In "--map FILE -o OUT.svg" the next word does not end in .svg, so it is left for the
            // loop to take as the operand. With "--map OUT.svg" or "--map=NAME" the name is read
            // here; after '=' any extension will do.
            if (named && !TakeValue(argc, argv, &i, "--map", &value, error)) return false;
            out->map = named ? value : std::string();
            // Kept apart from the name, which may still be empty here; the step after the loop
            // needs to know that a picture was asked for.
            out->mapAsked = true;
            out->given.push_back("--map");
        } else if (IsOption(a, "-o") || IsOption(a, "--output")) {
            // The second character tells the two spellings apart, so that a complaint about a
            // missing value names the option as it was typed.
            if (!TakeValue(argc, argv, &i, a[1] == 'o' ? "-o" : "--output", &value, error))
                return false;
            out->output = value;
            // Both spellings are noted as "-o", the one name that kVerbHelp lists.
            out->given.push_back("-o");
        } else if (IsOption(a, "--schema")) {
            if (!TakeValue(argc, argv, &i, "--schema", &value, error)) return false;
            if (value.empty()) {
                *error = "--schema needs a name";
                return false;
            }
            out->schema = value;
            out->given.push_back("--schema");
        } else if (IsOption(a, "--prefix")) {
            if (!TakeValue(argc, argv, &i, "--prefix", &value, error)) return false;
            out->prefix = value;
            out->given.push_back("--prefix");
        } else if (std::strcmp(a, "--replace") == 0) {
            out->replace = true;
            out->given.push_back("--replace");
        } else if (IsOption(a, "--owner")) {
            if (!TakeValue(argc, argv, &i, "--owner", &value, error)) return false;
            // --owner is not added to `given`, so OptionNotTaken lets it through for every verb.
            // The flag is separate from the text because an empty --owner still takes precedence
            // over QVL_OWNER and the prompt.
            out->ownerGiven = true;
            out->owner = value;
        } else {
            *error = std::string("unknown option ") + a;
            return false;
        }
    }
    // info --map -o OUT.svg: the picture's name in -o.
    if (out->mapAsked && out->map.empty()) {
        // Runs after the loop because -o may stand before or after --map.
        if (out->output.empty()) {
            *error = "--map needs the name of the picture to write (--map OUT.svg)";
            return false;
        }
        out->map = out->output;
        out->output.clear();
        // Without this, OptionNotTaken would refuse the -o for info. The search succeeds: `output`
        // is not empty here, and the branch that fills it also adds "-o". When --map brought its
        // own name, this block is skipped and an extra -o is refused.
        out->given.erase(std::find(out->given.begin(), out->given.end(), "-o"));
    }
    return true;
}

// An unknown verb leaves *out untouched.
bool HelpText(const std::string& verb, std::string* out) {
    if (verb.empty()) {
        *out = kToolHelp;
        return true;
    }
    const VerbHelp* h = FindVerb(verb);
    if (h == nullptr) return false;
    *out = std::string(h->text) + kOwnerHelp;
    return true;
}

// Meant to run after ParseArgs and before the verb starts. An empty result does not prove that the
// verb exists: an unknown verb with no options given yields one as well.
std::string OptionNotTaken(const std::string& verb, const Args& args) {
    const VerbHelp* h = FindVerb(verb);
    for (const std::string& o : args.given) {
        if (h == nullptr) return o;
        // The spaces on both sides make the search match whole names. For info the string is "
        // --map ", so " --limit " is not found and "--limit" is returned; for a verb without
        // options it is two spaces, in which no name can be found.
        const std::string taken = std::string(" ") + h->options + " ";
        if (taken.find(" " + o + " ") == std::string::npos) return o;
    }
    return std::string();
}

std::string HelpPointer(const std::string& verb) {
    return FindVerb(verb) != nullptr ? "qvl " + verb + " --help" : "qvl --help";
}

// Splits the operand without opening the file; the one look at the disk is the test for the
// default extension. On failure *out is left as it was.
bool ParseTarget(const std::string& operand, Target* out, std::string* error) {
    tables::ParsedName parsed;
    if (tables::ParseTableName(operand.c_str(), parsed) != 0 || parsed.file[0] == '\0') {
        *error = "not a file name: " + operand;
        return false;
    }
    out->operand = operand;
    out->file = parsed.file;
    // A name that exists as written opens as written: the default extension is for names that
    // do not.
    std::error_code ec;
    // The test is needed just where the parser changed the name, as when DATA became DATA.QVL: an
    // existing DATA wins, otherwise DATA.QVL stays. With the error_code form an unreadable
    // directory does not throw but counts as "does not exist".
    if (out->file != parsed.filePart && std::filesystem::exists(parsed.filePart, ec))
        out->file = parsed.filePart;
    // Only a name that spells a table part selects one; a bare file name means the whole file
    // (or, for the verbs that need a table, the table UNNAMED). A "\!" inside the path is no
    // table part.
    out->table = parsed.tableGiven ? parsed.table : std::string();
    return true;
}

namespace {

// The hint for a name that is not there: a "!" written without its backslash.
std::string MissingHint(const Target& t) {
    // No hint when the operand has no '!', or when it already holds the proper separator and the
    // file is simply not there.
    if (t.operand.find('!') == std::string::npos ||
        t.operand.find(tables::kTableSeparator) != std::string::npos)
        return std::string();
    const size_t bang = t.operand.find('!');
    // Puts the backslash before the first '!': for "DATA!CUSTOMERS" the position is 4, and the
    // pieces "DATA", "\" and "!CUSTOMERS" form the suggested name.
    return " (a table is named FILE\\!TABLE, with a backslash before the '!': '" +
           t.operand.substr(0, bang) + "\\" + t.operand.substr(bang) + "')";
}

// Asks for the owner on the terminal, up to three times, until one fits the file's pages.
// Returns the fit of the last owner read; kNone with an empty owner when none was given.
OwnerFit PromptForOwner(const std::string& file, std::string* owner) {
    constexpr int kTries = 3;
    for (int i = 0; i < kTries; ++i) {
        owner->clear();
        // An empty line or a failed read gives up at once instead of using up a try. The owner is
        // left empty, by which FindOwner tells "none given" from "wrong".
        if (!ReadSecretLine("Owner of " + file + ": ", owner) || owner->empty()) {
            owner->clear();
            return OwnerFit::kNone;
        }
        const OwnerFit fit = FitOwner(file, *owner);
        // Any fit ends the prompting, also one that matches the pages alone: the owner is right
        // then, and asking again would not mend a damaged header.
        if (fit != OwnerFit::kNone) return fit;
        // Said after the first and second miss; the third is reported by FindOwner, so the user
        // does not read two messages for it.
        if (i + 1 < kTries) Complain("that owner does not decipher " + file + "; try again");
    }
    // The last owner typed stays in *owner on purpose, so that FindOwner says it does not fit
    // rather than that none was given.
    return OwnerFit::kNone;
}

// Finds the owner an opaque file needs. False (with the message said) when none fits.
bool FindOwner(const Args& args, const Target& t, std::string* owner, OwnerFit* fit) {
    bool prompted = false;
    // The order is --owner, then QVL_OWNER, then the prompt, and the first source present decides:
    // a wrong --owner does not fall back to the others. A QVL_OWNER that is set but empty counts
    // as not set.
    if (args.ownerGiven) {
        *owner = args.owner;
    } else if (const char* env = std::getenv("QVL_OWNER"); env != nullptr && *env != '\0') {
        *owner = env;
    } else if (StdinIsTerminal()) {
        *fit = PromptForOwner(t.file, owner);
        prompted = true;
    }
    // Relies on *owner being empty on entry, because without an option, a variable or a terminal
    // nothing assigns it. The message leaves both readings open, since an enciphered file cannot
    // be told from a foreign one without an owner.
    if (owner->empty()) {
        Complain(t.file + ": not a Quorvel file, or an enciphered one and no owner was given" +
                 (prompted ? std::string() : " (set QVL_OWNER)"));
        return false;
    }
    // The prompt has already tested its owner against the file; the other two sources are tested
    // here.
    if (!prompted) *fit = FitOwner(t.file, *owner);
    if (*fit == OwnerFit::kNone) {
        const char* from = prompted ? "the owner typed" : args.ownerGiven ? "--owner" : "QVL_OWNER";
        Complain(t.file + ": not a Quorvel file, or enciphered under another owner than " +
                 std::string(from) + " gives");
        return false;
    }
    return true;
}

// Builds the one message shared by both places that meet a damaged header. It reads target, site
// and owner from the operand, so those have to be filled in before the call.
std::string HeaderDamaged(const Args& args, const Operand& op) {
    std::string text = op.target.file + ": the file header is damaged";
    if (op.site != 0) text += " (site " + std::to_string(op.site) + ")";
    if (!op.owner.empty()) text += "; the owner is right: it deciphers the pages";
    // Left out for check itself, which would otherwise send the user to the command just run.
    if (args.verb != "check") text += "; qvl check " + op.target.operand + " says what is wrong";
    return text;
}

}  // namespace

// Goes from cheap tests to costly ones: operand count, name, path, then owner. Apart from kEmpty,
// a status other than kOpen returns with its message already on stderr, so callers should not add
// a second one.
OpenStatus PrepareOperand(const Args& args, const char* usage, Operand* out,
                          const char* defaultTable) {
    // Set first, so that the early returns below report a failure without each having to say so.
    out->status = OpenStatus::kFailed;
    if (args.operands.size() != 1) {
        Complain(usage);
        return out->status;
    }
    std::string error;
    Target& t = out->target;
    if (!ParseTarget(args.operands[0], &t, &error)) {
        Complain(error + " (" + HelpPointer(args.verb) + ")");
        return out->status;
    }
    // A table named in the operand wins over the default. Verbs that work on the whole file pass
    // no default and see an empty table name.
    if (t.table.empty() && defaultTable != nullptr) t.table = defaultTable;

    const PathProbe probe = ProbePath(t.file);
    OwnerFit fit = OwnerFit::kHeader;
    switch (probe.kind) {
        case PathKind::kMissing:
            Complain(t.file + ": file not found" + MissingHint(t));
            return out->status;
        case PathKind::kDirectory:
            Complain(t.file + ": is a directory, not a file");
            return out->status;
        case PathKind::kNotRegular:
            Complain(t.file + ": not a regular file (a device, a pipe or a socket)");
            return out->status;
        case PathKind::kEmpty:
            // Silent, because a 0-byte file is valid and what it means is up to the verb. The
            // target is filled in by now, so the caller can name the file.
            return out->status = OpenStatus::kEmpty;
        case PathKind::kTooShort:
            Complain(t.file + ": not a Quorvel file (" + std::to_string(probe.length) +
                     " bytes, shorter than a file header)");
            return out->status;
        case PathKind::kForeign:
            Complain(t.file + ": not a Quorvel file (" + std::to_string(probe.length) +
                     " bytes: no header and whole pages)");
            return out->status;
        case PathKind::kPlainDamaged:
            out->status = OpenStatus::kHeaderDamaged;
            Complain(HeaderDamaged(args, *out));
            return out->status;
        case PathKind::kOpaque:
            // FindOwner has already said why it failed, and the status is still kFailed from the
            // top.
            if (!FindOwner(args, t, &out->owner, &fit)) return out->status;
            // The owner deciphers the pages but not the header, which shows that this is a damaged
            // Quorvel file and not a foreign one, so check can still be recommended.
            if (fit == OwnerFit::kPagesOnly) {
                out->status = OpenStatus::kHeaderDamaged;
                Complain(HeaderDamaged(args, *out));
                return out->status;
            }
            break;
        // For a file in clear out->owner stays empty, even with --owner or QVL_OWNER set, because
        // neither is consulted outside the opaque case.
        case PathKind::kPlain:
        // Let through on purpose: the open that follows fails with the system's own reason, which
        // says more than the probe could.
        case PathKind::kUnreadable:
            break;
    }
    // Comes after the switch, so it does not pile up on the errors that returned above. It is
    // given for a file in clear too, since the password was exposed all the same.
    if (args.ownerGiven)
        Complain(
            "warning: --owner puts the owner password on the command line, where other users "
            "of this machine can read it; prefer QVL_OWNER or the prompt");
    return out->status = OpenStatus::kOpen;
}

// Adds the open itself to PrepareOperand. out->snapshot is set for kOpen alone, so callers have to
// look at the status before they use it.
OpenStatus OpenOperand(const Args& args, const char* usage, Operand* out,
                       const char* defaultTable) {
    if (PrepareOperand(args, usage, out, defaultTable) != OpenStatus::kOpen) return out->status;
    // PrepareOperand left kOpen behind, which would be a false answer if the open below fails.
    out->status = OpenStatus::kFailed;
    const Target& t = out->target;
    int code = 0;
    std::string message;
    // The site code goes straight into the operand, where HeaderDamaged picks it up for its
    // message.
    out->snapshot = Snapshot::Open(t.file, out->owner, &code, &message, &out->site);
    if (out->snapshot) return out->status = OpenStatus::kOpen;
    if (code == err::kCorrupt) {
        // The header reads, but what it says cannot be: bounds that overlap, a log that does
        // not fit the file.
        out->status = OpenStatus::kHeaderDamaged;
        Complain(HeaderDamaged(args, *out));
        return out->status;
    }
    Complain(t.file + ": " + message);
    return out->status;
}

// *status is written when the result is false; on true it is left alone and the verb sets its own.
bool OpenWholeFile(const Args& args, const char* usage, Operand* op, int* status) {
    switch (OpenOperand(args, usage, op)) {
        case OpenStatus::kOpen:
            return true;
        case OpenStatus::kEmpty:
            // Goes to stdout, not stderr, because for an empty file this is the answer and the
            // status is 0. Through Outf a failed write is remembered for FinishOutput.
            Outf("%s: empty file (no tables yet)\n", op->target.file.c_str());
            *status = kExitOk;
            return false;
        // Covers kHeaderDamaged and kFailed alike. A verb that treats a damaged header differently
        // can still tell them apart by op->status.
        default:
            *status = kExitUnreadable;
            return false;
    }
}

}  // namespace qvl::tool
