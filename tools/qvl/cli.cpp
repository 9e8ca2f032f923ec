#include "tools/qvl/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tables/table_names.h"
#include "tools/qvl/terminal.h"

namespace qvl::tool {

namespace {

constexpr const char kToolHelp[] =
    "usage: qvl VERB [OPTIONS] FILE[\\!TABLE]\n"
    "\n"
    "Looks inside Quorvel files. Every verb opens the file read-only and shares it\n"
    "with the programs using it; nothing is written.\n"
    "\n"
    "verbs:\n"
    "  info FILE             header, regions, pages, records per kind, pending commit\n"
    "  tables FILE           each table with its number and record count\n"
    "  schema FILE[\\!TABLE]  the stored definition of one table or of all\n"
    "  dump FILE\\!TABLE      every data record, field by field\n"
    "  check FILE            verifies the layout, the tree and the tables\n"
    "\n"
    "A name without \\! addresses the table UNNAMED; a file name without an\n"
    "extension gets .QVL. Quote names that hold \\! in the shell: 'DATA\\!CUSTOMERS'.\n"
    "\n"
    "An enciphered file takes its owner from the environment variable QVL_OWNER or\n"
    "from a prompt that does not echo. --owner TEXT works too, but other users can\n"
    "read command lines, so qvl warns when it is used.\n"
    "\n"
    "exit status: 0 done (check: sound), 1 request failed (check: findings),\n"
    "2 wrong usage or the file cannot be read.\n"
    "\n"
    "qvl VERB --help shows the help of a verb.\n";

struct VerbHelp {
    const char* verb;
    const char* text;
};

constexpr VerbHelp kVerbHelp[] = {
    {"info",
     "usage: qvl info FILE\n"
     "\n"
     "Shows the file header (signature, change counter, number counter, root page,\n"
     "log bounds), each non-empty region with its pages and bytes, the leaf and index\n"
     "pages and the tree height, the records per kind, what run-length compression\n"
     "saves, the file length against the end of the page area, and whether a commit\n"
     "log is pending.\n"},
    {"tables",
     "usage: qvl tables FILE\n"
     "\n"
     "Lists each table of the file in name order with its table number and the\n"
     "record count of its statistics.\n"},
    {"schema",
     "usage: qvl schema FILE          (every table)\n"
     "       qvl schema FILE\\!TABLE   (one table)\n"
     "\n"
     "Shows the stored definition: the record length; each field with its type,\n"
     "offset, size, dimensions, decimal places and whether it overlays other fields;\n"
     "each key with its attributes and components; each memo and BLOB.\n"},
    {"dump",
     "usage: qvl dump FILE\\!TABLE [--format table|csv|jsonl] [--limit N]\n"
     "\n"
     "Writes every data record of the table in record-number order, decoded field by\n"
     "field from the stored definition, with its record number (@recno).\n"
     "  --format table   aligned columns (default)\n"
     "  --format csv     RFC 4180: header line, CRLF line ends, quoted where needed\n"
     "  --format jsonl   one JSON object per line\n"
     "  --limit N        at most N records\n"
     "Overlaying fields are left out; structures and arrays are spelled OUTER.INNER\n"
     "and NAME[1] in the flat forms, nested in JSON. Text is converted to UTF-8.\n"
     "Progress goes to stderr when stderr is a terminal.\n"},
    {"check",
     "usage: qvl check FILE\n"
     "\n"
     "Walks the whole file and verifies the regions and their slots, every page\n"
     "(sizes, records, padding, key order within and across pages, index entries and\n"
     "levels, the empty-key record, record lengths) and every table (name record,\n"
     "complete definition, statistics, data count, table and record numbers). One\n"
     "line per finding with its page and key and, where one applies, the site code.\n"
     "A pending commit is read through its log, as any reader would, and reported.\n"
     "exit status: 0 sound, 1 findings, 2 the file cannot be read.\n"},
};

bool TakeValue(int argc, char** argv, int* i, const char* name, std::string* value,
               std::string* error) {
    const char* a = argv[*i];
    const size_t n = std::strlen(name);
    if (std::strncmp(a, name, n) == 0 && a[n] == '=') {
        *value = a + n + 1;
        return true;
    }
    if (*i + 1 >= argc) {
        *error = std::string("option ") + name + " needs a value";
        return false;
    }
    *value = argv[++*i];
    return true;
}

bool IsOption(const char* a, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(a, name, n) == 0 && (a[n] == '\0' || a[n] == '=');
}

}  // namespace

void Complain(const std::string& text) {
    std::fprintf(stderr, "qvl: %s\n", text.c_str());
}

bool ParseArgs(int argc, char** argv, Args* out, std::string* error) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (operandsOnly || a[0] != '-' || a[1] == '\0') {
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
            out->help = true;
        } else if (IsOption(a, "--format")) {
            if (!TakeValue(argc, argv, &i, "--format", &value, error)) return false;
            if (value != "table" && value != "csv" && value != "jsonl") {
                *error = "unknown format '" + value + "' (table, csv or jsonl)";
                return false;
            }
            out->format = value;
        } else if (IsOption(a, "--limit")) {
            if (!TakeValue(argc, argv, &i, "--limit", &value, error)) return false;
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 0) {
                *error = "--limit needs a number of records, not '" + value + "'";
                return false;
            }
            out->limit = n;
        } else if (IsOption(a, "--owner")) {
            if (!TakeValue(argc, argv, &i, "--owner", &value, error)) return false;
            out->ownerGiven = true;
            out->owner = value;
        } else {
            *error = std::string("unknown option ") + a;
            return false;
        }
    }
    return true;
}

bool HelpText(const std::string& verb, std::string* out) {
    if (verb.empty()) {
        *out = kToolHelp;
        return true;
    }
    for (const VerbHelp& h : kVerbHelp)
        if (verb == h.verb) {
            *out = h.text;
            return true;
        }
    return false;
}

bool ParseTarget(const std::string& operand, Target* out, std::string* error) {
    tables::ParsedName parsed;
    if (tables::ParseTableName(operand.c_str(), parsed) != 0 || parsed.file[0] == '\0') {
        *error = "not a file name: " + operand;
        return false;
    }
    out->file = parsed.file;
    // Only a name that spells a table part selects one; a bare file name means the whole file
    // (or, for the verbs that need a table, the table UNNAMED).
    out->table = tables::HasTableSeparator(operand.c_str()) ? parsed.table : std::string();
    return true;
}

std::unique_ptr<Snapshot> OpenForReading(const Args& args, const std::string& file) {
    std::string owner;
    bool haveOwner = false;
    if (args.ownerGiven) {
        Complain(
            "warning: --owner puts the owner password on the command line, where other users "
            "of this machine can read it; prefer QVL_OWNER or the prompt");
        owner = args.owner;
        haveOwner = true;
    } else if (const char* env = std::getenv("QVL_OWNER"); env != nullptr && *env != '\0') {
        owner = env;
        haveOwner = true;
    }
    int error = 0;
    std::string message;
    std::unique_ptr<Snapshot> s = Snapshot::Open(file, owner, &error, &message);
    // A file that does not read as a Quorvel file may be enciphered: ask for its owner when a
    // person is there to answer.
    if (!s && error == 36 && !haveOwner && StdinIsTerminal()) {
        if (ReadSecretLine("Owner of " + file + ": ", &owner) && !owner.empty())
            s = Snapshot::Open(file, owner, &error, &message);
    }
    if (!s) {
        if (error == 36 && !haveOwner) message += " (an enciphered file needs QVL_OWNER)";
        Complain(file + ": " + message);
    }
    return s;
}

bool OpenOperand(const Args& args, const char* usage, Target* target,
                 std::unique_ptr<Snapshot>* snapshot, const char* defaultTable) {
    if (args.operands.size() != 1) {
        Complain(usage);
        return false;
    }
    std::string error;
    if (!ParseTarget(args.operands[0], target, &error)) {
        Complain(error);
        return false;
    }
    if (target->table.empty() && defaultTable != nullptr) target->table = defaultTable;
    *snapshot = OpenForReading(args, target->file);
    return *snapshot != nullptr;
}

}  // namespace qvl::tool
