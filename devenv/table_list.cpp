/*
 * Copies the names into fixed-size queue records, opens a window bound to that queue and a local
 * entry buffer, and runs an event loop until the user confirms or leaves. Choosing in the list
 * only overwrites the buffer, which is the sole source of the answer. Its text reaches the
 * caller's string after the window is freed, and only on success.
 */
#include "devenv/table_list.h"

#include <cstring>
#include <memory>

#include "devenv/window_keys.h"
#include "devenv/window_resources.h"
#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl::devenv {
namespace {

struct QueueDisposer {
    void operator()(HostQueue* q) const {
        Orv_FREEqueue(q);
        Orv_FREEqueuea(q);
    }
};

// Copies at most 255 bytes, so the zero fill always leaves a terminator: a 300-character name is
// cut to 255.
void CopyName(char* out, const char* name) {
    std::memset(out, 0, kTableNameSize);
    std::memcpy(out, name, strnlen(name, kTableNameSize - 1));
}

}  // namespace

int32_t RunTableList(const char* title, const char* prompt, const std::vector<std::string>& names,
                     std::string& chosen) {
    chosen.clear();
    if (names.empty()) return 0;
    std::unique_ptr<HostQueue, QueueDisposer> queue(Orv_NEWqueue(kTableNameSize));
    char record[kTableNameSize];
    for (const std::string& name : names) {
        CopyName(record, name.c_str());
        if (Orv_ADDqueue(queue.get(), record) != 0) return err::kNoMemory;
    }

    char entry[kTableNameSize];
    CopyName(entry, static_cast<const char*>(Orv_GETqueueptr(queue.get(), 1)));
    // The order must match the variable indexes in the window's control table: 0 for the entry, 1
    // for the list.
    const BoundVar vars[] = {{entry, sizeof entry, TYPE_ZTEXT}, {queue.get(), 0, 0}};
    Window* w = Orv_pwopen(&ImportResource(), kTableListName, vars, 2);
    if (w == nullptr) return err::kNoMemory;
    Orv_OPENwindow(w);
    if (title != nullptr && *title != '\0') Orv_SetPropS(w, 0, PROP_TEXT, title);
    if (prompt != nullptr && *prompt != '\0') Orv_SetPropS(w, kPromptText, PROP_TEXT, prompt);
    Orv_SELECT(w, kNameEntry);

    int32_t result = err::kNotAvailable;
    bool done = false;
    Orv_StartEventLoop(w);
    while (!done) {
        const int32_t event = Orv_EVENT(w);
        if (event == 0) break;
        if (event == EVENT_KEY) {
            PostKeyAction(w, Orv_KEYCODE(w), kListOkButton, kListCancelButton);
            continue;
        }
        // Closing does not set done; the loop runs on until Orv_EVENT returns 0.
        if (event == EVENT_CLOSEWINDOW) {
            result = err::kNotAvailable;
            continue;
        }
        const int32_t control = event == EVENT_NEWSELECTION ? Orv_FIELD(w) : Orv_ACCEPTED(w);
        switch (control) {
            case kNameList:
                // A choice with no record behind it leaves the entry as it was.
                if (const void* name = Orv_GETqueueptr(queue.get(), Orv_CHOICE(w, kNameList))) {
                    CopyName(entry, static_cast<const char*>(name));
                    Orv_DISPLAY(w);
                }
                break;
            case kNameEntry:
            case kListOkButton:
                if (event != EVENT_ACCEPTED) break;
                result = 0;
                done = true;
                break;
            case kListCancelButton:
                result = err::kNotAvailable;
                done = true;
                break;
            default:
                break;
        }
    }
    Orv_EndEventLoop(w);
    Orv_freewindow(w);
    if (result != 0) return result;
    // "ORDERS  " goes from 8 characters to 6; an all-blank entry still returns 0, with an empty
    // choice.
    std::size_t n = strnlen(entry, sizeof entry);
    while (n > 0 && entry[n - 1] == ' ') --n;
    chosen.assign(entry, n);
    return 0;
}

}  // namespace qvl::devenv
