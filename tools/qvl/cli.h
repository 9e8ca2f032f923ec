// The command line of qvl: parsed arguments, the help texts of the tool and of each verb,
// opening the named file with its owner, and the exit statuses every verb shares.
//
// Exit status: 0 done (for check: the file is sound); 1 the file was read but the request
// failed (no such table, damage met while reading; for check: findings); 2 wrong usage, or the
// file cannot be opened or read at all.
//
// The owner password of an enciphered file comes from --owner, the environment variable
// QVL_OWNER or a prompt that does not echo (three tries on a terminal); --owner warns, because
// other users of the machine can read command lines. A file in clear is read without an owner
// whatever the environment says, so an exported QVL_OWNER does not get in the way of other
// files.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tree_check.h"
#include "tools/qvl/snapshot.h"

namespace qvl::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUnreadable = 2;

struct Args {
    std::string verb;
    std::vector<std::string> operands;
    std::string format = "table";
    int64_t limit = -1;  // -1: no limit
    std::string key;     // dump: walk in this key's order (its name); empty: record order
    std::string blobs;   // dump: omit, base64 or size; empty: the format's default
    bool ownerGiven = false;
    std::string owner;
    bool help = false;
    bool version = false;
    bool salvage = false;             // dump: go on past damage
    bool raw = false;                 // dump: dates and times as their stored numbers
    std::vector<std::string> tables;  // export: the tables named by --table (empty: all)
    std::string to;                   // export: the destination kind ("sqlite", "postgres")
    std::string output;               // export --to postgres: -o FILE (empty: stdout)
    std::string schema;               // export --to postgres: --schema NAME
    std::string prefix;               // export --to postgres: --prefix P for every table name
    bool replace = false;             // export: an existing output file may be replaced
    bool full = false;                // build: every entry anew
    std::string map;                  // info: the SVG picture of the file goes here
    bool mapAsked = false;
    std::vector<std::string> given;  // the options given, by name ("--format"), for the verb
};

// Parses argv; false (with *error) on an unknown option or a missing option value.
bool ParseArgs(int argc, char** argv, Args* out, std::string* error);

// Help of the tool (verb empty) or of one verb; false for an unknown verb.
bool HelpText(const std::string& verb, std::string* out);

// The first option of args.given that the verb does not take; empty when it takes them all.
std::string OptionNotTaken(const std::string& verb, const Args& args);

// The line that points to the help: "qvl VERB --help", or "qvl --help" for no known verb.
std::string HelpPointer(const std::string& verb);

// A FILE or FILE\!TABLE operand split as the driver splits names. The default extension .QVL
// is added only to a name that does not exist as written.
struct Target {
    std::string operand;  // as given
    std::string file;
    std::string table;  // upper case; empty when the operand names no table
};
bool ParseTarget(const std::string& operand, Target* out, std::string* error);

// The single operand of a verb, parsed and its file opened for reading, finding its owner as
// described above.
enum class OpenStatus {
    kOpen,           // snapshot holds the file
    kEmpty,          // a 0-byte file: a new file without tables
    kHeaderDamaged,  // a Quorvel file (the owner fits its pages) whose header is damaged
    kFailed,         // wrong usage, not there, not a Quorvel file, wrong owner
};
struct Operand {
    Target target;
    std::unique_ptr<Snapshot> snapshot;
    OpenStatus status = OpenStatus::kFailed;
    std::string owner;  // the owner that fits the file; empty for a file in clear
    uint32_t site = 0;  // kHeaderDamaged: the site code the header failed, 0 for the signature
};
// `usage` is the complaint for a wrong number of operands; `defaultTable`, when given, names the
// table of an operand without a table part. Every status but kOpen and kEmpty has been
// explained on stderr.
OpenStatus OpenOperand(const Args& args, const char* usage, Operand* out,
                       const char* defaultTable = nullptr);

// OpenOperand up to the open itself: the operand parsed, the path looked at and the owner
// found. kOpen means that the file may be opened with out->owner (out->snapshot stays null).
OpenStatus PrepareOperand(const Args& args, const char* usage, Operand* out,
                          const char* defaultTable = nullptr);

// For the verbs that look at a whole file (info, tables, check): true when op->snapshot holds
// it; else *status is the verb's exit status: 0 after "FILE: empty file (no tables yet)" on
// stdout for a 0-byte file, 2 for a file that could not be opened (already explained).
bool OpenWholeFile(const Args& args, const char* usage, Operand* op, int* status);

// "qvl: <text>" on stderr.
void Complain(const std::string& text);

// Standard output checked: true while every write so far went through. After the first
// failure the error number is kept for the final message.
bool OutputOk();
// Writes to stdout; false once a write failed (later writes are skipped).
bool Out(const std::string& text);
bool Outf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;
// Flushes and closes stdout. Returns `status` when all output reached its destination, else
// says why on stderr and returns kExitUnreadable.
int FinishOutput(int status);

// The whole check of a file: the layout walk and the table invariants over its records, each
// finding given to `sink` (visit, when given, sees every leaf record as well). info and check
// count the same findings through it.
struct CheckSummary {
    uint32_t findings = 0;
    bool tablesChecked = false;  // false when part of the tree could not be read
    TreeStats stats;
};
CheckSummary CheckSnapshot(Snapshot& s, const FindingSink& sink, const RecordVisitor& visit = {});

// The verbs; each returns its exit status.
int RunInfo(const Args& args);
int RunTables(const Args& args);
int RunSchema(const Args& args);
int RunDump(const Args& args);
int RunCheck(const Args& args);
int RunExport(const Args& args);
int RunBuild(const Args& args);
int RunPack(const Args& args);
int RunLocks(const Args& args);
int RunRecover(const Args& args);

}  // namespace qvl::tool
