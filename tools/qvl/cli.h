// The command line of qvl: parsed arguments, the help texts of the tool and of each verb,
// opening the named file with its owner, and the exit statuses every verb shares.
//
// Exit status: 0 done (for check: the file is sound); 1 the file was read but the request
// failed (no such table, damage met while reading; for check: findings); 2 wrong usage, or the
// file cannot be opened or read at all.
//
// The owner password of an enciphered file comes from the environment variable QVL_OWNER or
// from a prompt that does not echo; --owner is accepted too, with a warning, because other
// users of the machine can read command lines.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    bool ownerGiven = false;
    std::string owner;
    bool help = false;
};

// Parses argv; false (with *error) on an unknown option or a missing option value.
bool ParseArgs(int argc, char** argv, Args* out, std::string* error);

// Help of the tool (verb empty) or of one verb; false for an unknown verb.
bool HelpText(const std::string& verb, std::string* out);

// A FILE or FILE\!TABLE operand split as the driver splits names (default extension .QVL).
struct Target {
    std::string file;
    std::string table;  // upper case; empty when the operand names no table
};
bool ParseTarget(const std::string& operand, Target* out, std::string* error);

// Opens the file for reading, finding its owner as described above. On failure writes the
// message to stderr and returns null.
std::unique_ptr<Snapshot> OpenForReading(const Args& args, const std::string& file);

// The single operand of a verb, parsed and its file opened for reading. `usage` is the
// complaint for a wrong number of operands; `defaultTable`, when given, names the table of an
// operand without a table part. On failure writes the message to stderr and returns false.
bool OpenOperand(const Args& args, const char* usage, Target* target,
                 std::unique_ptr<Snapshot>* snapshot, const char* defaultTable = nullptr);

// "qvl: <text>" on stderr.
void Complain(const std::string& text);

// The verbs; each returns its exit status.
int RunInfo(const Args& args);
int RunTables(const Args& args);
int RunSchema(const Args& args);
int RunDump(const Args& args);
int RunCheck(const Args& args);

}  // namespace qvl::tool
