/*
 * Runs a modal window whose three entries are bound directly to the character arrays of the
 * caller's FileWindowCopy, so typing and browsing both change that copy. RunFileWindow opens the
 * window, lets Arrange drop an unwanted row, then loops over events until a button or the end of
 * events settles the result. Positions come from the window resource, which is only read here; the
 * changes are made on the open window.
 */
#include "devenv/file_window.h"

#include <cstring>
#include <string>

#include "devenv/window_keys.h"
#include "devenv/window_resources.h"
#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl::devenv {
namespace {

constexpr int32_t kFileDialogFlags = 18;

// An unknown number yields the window's first control instead of failing, so a wrong control
// constant shows up as a misplaced control.
const ControlDef& Def(int32_t number) {
    const WindowDef& window = ImportResource().windows[0];
    for (uint32_t i = 0; i < window.nControls; ++i)
        if (window.controls[i].number == number) return window.controls[i];
    return window.controls[0];
}

// The new position is worked out from the resource, not from where the control stands now, so a
// second call would not move it up another row.
void MoveUp(Window* w, int32_t control) {
    Orv_SetPropV(w, control, PROP_YPOS, Def(control).y - kFileWindowRow);
}

// Hides the rows the copy does not want. With neither field wanted only the options row goes.
void Arrange(Window* w, const FileWindowCopy& copy) {
    if (copy.showOwner && copy.showDriverString) return;
    if (!copy.showDriverString) {
        Orv_SetPropV(w, kOptionsEntry, PROP_HIDE, 1);
        Orv_SetPropV(w, kOptionsPrompt, PROP_HIDE, 1);
    } else {
        // The options row lies below the owner row and has to move up into the gap; in the branch
        // above it is the options row itself that goes.
        Orv_SetPropV(w, kOwnerEntry, PROP_HIDE, 1);
        Orv_SetPropV(w, kOwnerPrompt, PROP_HIDE, 1);
        MoveUp(w, kOptionsEntry);
        MoveUp(w, kOptionsPrompt);
    }
    Orv_SetPropV(w, 0, PROP_HEIGHT, ImportResource().windows[0].h - kFileWindowRow);
    MoveUp(w, kFileOkButton);
    MoveUp(w, kFileCancelButton);
}

// The folder part of a path: up to its last separator, empty without one.
std::string FolderOf(const char* path) {
    const std::string p = path;
    const std::size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// The dialog writes into copy.fileName, which is also the entry's bound variable, so the window
// must be redisplayed to show the choice. An empty folder leaves the dialog in the current
// directory.
void Browse(Window* w, const char* title, const char* filter, FileWindowCopy& copy,
            const std::string& folder) {
    char current[kMaxPath] = {};
    Orv_SHORTPATH(current, sizeof current);
    if (!folder.empty()) Orv_SETPATH(folder.c_str());
    Orv_FILEDIALOG(title, copy.fileName, sizeof copy.fileName, filter, kFileDialogFlags);
    if (current[0] != '\0') Orv_SETPATH(current);
    Orv_DISPLAY(w);
}

}  // namespace

int32_t RunFileWindow(const char* title, const char* filter, FileWindowCopy& copy, bool offerName) {
    // The folder has to be taken before the next line may empty the name, as later browses still
    // start from it.
    const std::string folder = FolderOf(copy.fileName);
    if (!offerName) copy.fileName[0] = '\0';
    const BoundVar vars[] = {{copy.fileName, sizeof copy.fileName, TYPE_ZTEXT},
                             {copy.owner, sizeof copy.owner, TYPE_ZTEXT},
                             {copy.driverString, sizeof copy.driverString, TYPE_ZTEXT}};
    Window* w = Orv_pwopen(&ImportResource(), kFileWindowName, vars, 3);
    // A window that cannot be created gives kNoMemory, a third result beside confirmed and
    // cancelled.
    if (w == nullptr) return err::kNoMemory;
    Orv_OPENwindow(w);
    Orv_SetPropS(w, 0, PROP_TEXT, title);
    Arrange(w, copy);
    Orv_SELECT(w, kFileNameEntry);

    // OK confirms what is entered, also after a browse the developer cancelled.
    int32_t result = err::kNotAvailable;
    bool done = false;
    Orv_StartEventLoop(w);
    while (!done) {
        const int32_t event = Orv_EVENT(w);
        if (event == 0) break;
        if (event == EVENT_KEY) {
            PostKeyAction(w, Orv_KEYCODE(w), kFileOkButton, kFileCancelButton);
            continue;
        }
        // Closing only records the cancelled result; the loop goes on to the next event and ends
        // when Orv_EVENT returns 0 or a button finishes it.
        if (event == EVENT_CLOSEWINDOW) {
            result = err::kNotAvailable;
            continue;
        }
        switch (Orv_ACCEPTED(w)) {
            case kSelectFileButton:
                Browse(w, title, filter, copy, folder);
                break;
            case kFileOkButton:
                result = 0;
                done = true;
                break;
            case kFileCancelButton:
                result = err::kNotAvailable;
                done = true;
                break;
            default:
                break;
        }
    }
    Orv_EndEventLoop(w);
    Orv_freewindow(w);
    return result;
}

}  // namespace qvl::devenv
