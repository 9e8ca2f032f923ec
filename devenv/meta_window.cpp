/*
 * Provides a reference-counted object, called through a table of function pointers, whose window
 * edits a driver string. NewMetaWindow creates it and EditDriverString does the work. The window's
 * controls and the string parser are bound to the same two fields of the object, so parsing fills
 * the window, and building the string picks up what the developer entered.
 */
#include "devenv/meta_window.h"

#include "devenv/window_keys.h"
#include "devenv/window_resources.h"
#include "host/runtime.h"
#include "options/driver_string_parser.h"

namespace qvl::devenv {
namespace {

constexpr TypeRecord kTypeRecord = {"IDRVMETAWINDOW", sizeof(IDRVMETAWINDOW)};
constexpr const char kLookupTitle[] = "Select Transaction Control File";
constexpr const char kLookupFilter[] = "Transaction Control File (*.tcf)|*.tcf|All Files|*.*";
constexpr int32_t kLookupFlags = 17;

void AddRef(IDRVMETAWINDOW* self) {
    ++self->count;
}

uint32_t Release(IDRVMETAWINDOW* self) {
    // The count holds the references beyond the first. A new object has 0; after AddRef it is 1,
    // the next Release brings it back to 0 and the one after that frees it. So 0 is returned both
    // for the last reference still held and for the freed object.
    if (self->count != 0) return --self->count;
    Orv_Free(self);
    return 0;
}

int32_t Supports(IDRVMETAWINDOW*, int32_t feature) {
    return feature == kFeatureDriverStringBuilder ? 1 : 0;
}

// Returns 1 only after OK; cancelling, the end of events or a window that cannot be created give 0
// and leave the buffer as built by the caller.
int32_t EditDriverString(IDRVMETAWINDOW* self, uint32_t size, char* buffer) {
    const BoundVar vars[] = {{self->tcf, sizeof self->tcf, TYPE_ZTEXT},
                             {&self->cdd, 1, TYPE_UINT8}};
    Window* w = Orv_pwopen(&BuilderResource(), kBuilderWindowName, vars, 2);
    if (w == nullptr) return 0;
    // Registering empties the file and ticks the box; the string then sets what it names.
    options::DriverStringParser parser;
    parser.AddStringSwitch("TCF", self->tcf, sizeof self->tcf);
    parser.AddBooleanSwitch("DecimalCheck", "ON", "OFF", &self->cdd, 1);
    // Parsing comes before the window is opened, so that it starts with the string's values.
    // Without a buffer it starts with the defaults.
    if (buffer != nullptr && size != 0) parser.ParseDriverString(buffer, size);

    Orv_OPENwindow(w);
    int32_t result = 0;
    bool done = false;
    Orv_StartEventLoop(w);
    while (!done) {
        const int32_t event = Orv_EVENT(w);
        if (event == 0) break;
        if (event == EVENT_KEY) {
            PostKeyAction(w, Orv_KEYCODE(w), kBuilderOkButton, kBuilderCancelButton);
            continue;
        }
        switch (Orv_ACCEPTED(w)) {
            case kLookupFileButton:
                Orv_FILEDIALOG(kLookupTitle, self->tcf, sizeof self->tcf, kLookupFilter,
                               kLookupFlags);
                Orv_DISPLAY(w);
                break;
            case kHelpButton:
                Orv_HELP(kBuilderHelpTopic);
                break;
            case kBuilderOkButton:
                result = 1;
                // Without a buffer OK still returns 1, and the entries remain only in the object's
                // fields.
                if (buffer != nullptr && size != 0) parser.BuildDriverString(buffer, size);
                done = true;
                break;
            case kBuilderCancelButton:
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

// The entries are matched by position, so their order must follow the members of MetaWindowTable.
constexpr MetaWindowTable kTable = {&AddRef, &Release, &Supports, &EditDriverString};

}  // namespace

IDRVMETAWINDOW* NewMetaWindow() {
    auto* o = static_cast<IDRVMETAWINDOW*>(Orv_NewMemT(&kTypeRecord));
    if (o == nullptr) return nullptr;
    o->table = &kTable;
    o->count = 0;
    o->cdd = 1;
    return o;
}

}  // namespace qvl::devenv
