/*
 * Imports a table's layout by opening the table once without declared descriptors and closing it
 * again. Import::Run drives a loop of at most two rounds: get a file name, split it, settle the
 * table, open. AskForFile and ChooseTable write their answers straight into the control block and
 * tell Run through a Step whether to go on to the open or stop. The old name, owner and import
 * table stay in the Import object until Finish either frees what was replaced or puts it back.
 */
#include "devenv/import_flow.h"

#include <cstring>
#include <string>
#include <vector>

#include "devenv/file_window.h"
#include "devenv/table_list.h"
#include "engine/corruption.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "tables/descriptors.h"
#include "tables/open_file_registry.h"
#include "tables/table.h"
#include "tables/table_names.h"

namespace qvl::devenv {
namespace {

constexpr const char kTitle[] = "Open Quorvel File";
constexpr const char kFilter[] = "Quorvel Files (*.qvl)|*.QVL|All Files (*.*)|*.*";
constexpr const char kListTitle[] = "Select Quorvel Table";
constexpr const char kListPrompt[] = "Table &Name";
constexpr uint32_t kReadOnlyDenyNone = 0x40;
// What the window's texts keep when copied back.
constexpr std::size_t kFileNameKept = 256;
// One less than the owner array in FileWindowCopy, which leaves room for the terminator.
constexpr std::size_t kOwnerKept = 254;

struct RememberedName {
    char name[261];
    bool chosen;
};
RememberedName g_remembered = {};

bool Empty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Reads at most keep bytes, so the text need not be terminated within them. Only trailing blanks
// go: "AB  " becomes "AB", and a text of blanks becomes empty, which callers treat as not given.
std::string Trimmed(const char* text, std::size_t keep) {
    std::string s(text, strnlen(text, keep));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Replaces the control block's file name; the thread's current file follows it.
void SetName(Drv_FCB& fcb, const std::string& name) {
    // The corruption context holds the same pointer as fcb.name, not a copy, so it must be set
    // anew whenever the name's buffer is replaced.
    Orv_Free(fcb.name);
    fcb.name = Orv_StrDup(name.c_str());
    CurrentCorruptionContext().hostFile = fcb.name;
}

bool PerThread(const Drv_FCB& fcb) {
    return (fcb.attributes & FCB_ATTR_THREAD) != 0;
}

// Only these errors can be answered by naming another file. Others, such as kCorrupt, end the
// import without showing the window.
bool OpenFailureAsksForAFile(int32_t e) {
    return e == err::kFileNotFound || e == err::kPathNotFound || e == err::kAccessDenied ||
           e == err::kNotDataFile;
}

// The file's table names in file order; 0 or the error of opening or reading the file.
int32_t TableNames(const Drv_FCB& fcb, const char* fileName, std::vector<std::string>& names) {
    int32_t error = 0;
    StoreFile* file =
        RegistryAcquire(fileName, fcb.owner, kReadOnlyDenyNone, PerThread(fcb), &error);
    if (file == nullptr) return error != 0 ? error : err::kNoMemory;
    // The registry can hand back a file together with an error. The names are then not read, but
    // the file still has to be released below, as it must be after a corruption error.
    if (error == 0) {
        try {
            std::string previous, next;
            // Each name found is the starting point for the next search; the empty string starts
            // the walk.
            while (tables::NextTableName(*file, previous, next)) {
                names.push_back(next);
                previous = next;
            }
        } catch (const CorruptionError&) {
            error = err::kCorrupt;  // the site code is in the file error
        }
    }
    RegistryRelease(file, PerThread(fcb));
    return error;
}

// What one import changes, kept to be given back unless it succeeds.
class Import {
  public:
    explicit Import(Drv_FCB& fcb)
        : fcb_(fcb),
          oldName_(fcb.name != nullptr ? fcb.name : ""),
          hadName_(fcb.name != nullptr),
          oldOwner_(fcb.owner),
          oldTable_(fcb.importTable) {
        // The old table name now lives only in oldTable_, so Run and ChooseTable can free or set
        // importTable without touching it.
        fcb_.importTable = nullptr;
    }
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    int32_t Run();

  private:
    enum class Step { kDone, kOpen };
    int32_t AskForFile(const std::string& browseFrom, Step* next);
    int32_t ChooseTable(const tables::ParsedName& parsed, Step* next);
    void Finish(bool imported);

    Drv_FCB& fcb_;
    const std::string oldName_;
    const bool hadName_;
    char* oldOwner_;
    char* oldTable_;
    bool ownerMade_ = false;  // fcb_.owner is the window's owner, not oldOwner_
};

// With *next at kDone a return of 0 means the developer confirmed an empty name, so Run must look
// at the step and not only at the result.
int32_t Import::AskForFile(const std::string& browseFrom, Step* next) {
    *next = Step::kDone;
    FileWindowCopy copy = {};
    copy.showOwner = 1;
    const bool offer = Empty(fcb_.name) && g_remembered.chosen;
    const std::string start = offer ? std::string(g_remembered.name) : browseFrom;
    // The copy was zeroed and its last byte is left out here, so the text stays terminated even
    // when a long path is cut.
    start.copy(copy.fileName, sizeof copy.fileName - 1);
    if (const int32_t e = RunFileWindow(kTitle, kFilter, copy, offer)) return e;
    const std::string name = Trimmed(copy.fileName, kFileNameKept);
    const std::string owner = Trimmed(copy.owner, kOwnerKept);
    std::memset(copy.owner, 0, sizeof copy.owner);
    if (name.empty()) return 0;
    std::memset(g_remembered.name, 0, sizeof g_remembered.name);
    name.copy(g_remembered.name, sizeof g_remembered.name - 1);
    g_remembered.chosen = true;

    if (ownerMade_) Orv_Free(fcb_.owner);
    // A blank owner becomes null and still replaces the declared one. The old owner is not freed
    // here: oldOwner_ keeps it for Finish.
    fcb_.owner = owner.empty() ? nullptr : Orv_StrDup(owner.c_str());
    ownerMade_ = true;
    SetName(fcb_, name);
    *next = Step::kOpen;
    return 0;
}

// No names, or only the unnamed table, leave the file name as it is and go on to the open.
// Cancelling the list or confirming an empty choice stops the import.
int32_t Import::ChooseTable(const tables::ParsedName& parsed, Step* next) {
    *next = Step::kDone;
    std::vector<std::string> names;
    if (const int32_t e = TableNames(fcb_, parsed.file, names)) {
        *next = Step::kOpen;  // the open meets the same failure and decides on the window
        return e;
    }
    std::string chosen;
    if (names.size() == 1) {
        chosen = names[0];
    } else if (names.size() > 1) {
        if (const int32_t e = RunTableList(kListTitle, kListPrompt, names, chosen)) return e;
        if (chosen.empty()) return 0;
    }
    if (!chosen.empty() && chosen != tables::kUnnamedTable) {
        // When the name already carries a table part, only its file part is used, otherwise the
        // separator would appear twice. Choosing Items in stock.qvl gives "stock.qvl\!Items".
        const std::string file = parsed.tableGiven ? parsed.filePart : std::string(fcb_.name);
        SetName(fcb_, file + tables::kTableSeparator + chosen);
        fcb_.importTable = Orv_StrDup(chosen.c_str());
    }
    *next = Step::kOpen;
    return 0;
}

int32_t Import::Run() {
    // Without key and memo descriptors (and without a declared layout) the open reads the
    // stored definition.
    tables::FreeMemoDescriptors(fcb_);
    // Finish does not bring these descriptors back, so they are gone even after a cancelled or
    // failed import.
    tables::FreeKeyDescriptors(fcb_);

    bool windowShown = false;
    bool showWindow = Empty(fcb_.name);
    std::string browseFrom;
    int32_t result = 0;
    bool imported = false;
    // A name that is not found gives kFileNotFound, which sets showWindow and starts a second
    // round with the window. If that open fails too, windowShown ends the loop with its error. A
    // control block without a name shows the window in the first round and gets no second one.
    for (;;) {
        Step next = Step::kOpen;
        if (showWindow) {
            windowShown = true;
            showWindow = false;
            // The first round may have chosen a table of the file that then failed to open; it
            // does not belong to the file asked for now.
            Orv_Free(fcb_.importTable);
            fcb_.importTable = nullptr;
            result = AskForFile(browseFrom, &next);
            if (next == Step::kDone) break;
        }
        tables::ParsedName parsed;
        if ((result = tables::ParseTableName(fcb_.name, parsed)) != 0) break;
        browseFrom = parsed.file;
        int32_t tableError = 0;
        if (parsed.table == tables::kUnnamedTable) {
            tableError = ChooseTable(parsed, &next);
            if (next == Step::kDone) {
                result = tableError;
                break;
            }
        }
        // An error from listing the tables skips the open but still passes the check below, so a
        // missing file brings up the window either way.
        result = tableError != 0 ? tableError : tables::Open(fcb_, kReadOnlyDenyNone);
        if (tableError == 0 && result == 0) {
            result = tables::Close(fcb_);
            // The import counts only when the close succeeds too; a failing close restores the old
            // names.
            imported = result == 0;
        }
        CurrentCorruptionContext().hostFile = fcb_.name;
        if (result != 0 && OpenFailureAsksForAFile(result) && !windowShown) {
            showWindow = true;
            continue;
        }
        break;
    }
    // Finish takes the flag and not the result, because an empty choice returns 0 although nothing
    // was imported.
    Finish(imported);
    return result;
}

void Import::Finish(bool imported) {
    if (imported) {
        // Without a window owner, fcb_.owner is still the same pointer as oldOwner_ and must not
        // be freed.
        if (ownerMade_) Orv_Free(oldOwner_);
        Orv_Free(oldTable_);
        return;
    }
    if (ownerMade_) {
        Orv_Free(fcb_.owner);
        fcb_.owner = oldOwner_;
    }
    Orv_Free(fcb_.importTable);
    fcb_.importTable = oldTable_;
    // Keeps a null name apart from an empty one, since oldName_ is empty for both.
    if (hadName_) {
        SetName(fcb_, oldName_);
    } else {
        Orv_Free(fcb_.name);
        fcb_.name = nullptr;
        // The context would otherwise keep pointing at the name just freed.
        CurrentCorruptionContext().hostFile = nullptr;
    }
}

}  // namespace

int32_t ImportFile(Drv_FCB& fcb) {
    Import import(fcb);
    return import.Run();
}

void ForgetChosenFileName() {
    g_remembered = {};
}

}  // namespace qvl::devenv
