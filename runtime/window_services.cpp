// Headless windows, file dialogs, message boxes and queues (contract in host/windows.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/error_codes.h"
#include "host/runtime.h"
#include "runtime/window_state.h"

namespace qvl {

// The record buffer comes first, where a program's queue keeps it.
struct HostQueue {
    // Comes from Orv_Alloc and is released with Orv_Free in Orv_FREEqueuea. It may be null when
    // the allocation failed, which Orv_ADDqueue checks.
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    // Each record is its own copy of `size` bytes, so later changes to the buffer do not reach
    // records already added.
    std::vector<std::vector<std::uint8_t>> records;
};

namespace {

// One scripted action for a named window. The kind decides which fields count: kType uses control
// and text, kChoice carries the chosen number in `event`, and kEvent uses event, control and key.
struct Step {
    enum Kind { kEvent, kType, kChoice } kind;
    std::string window;
    std::int32_t event, control, key;
    std::string text;
};

// State shared by all windows and threads, guarded by `lock`. The mutex is not recursive and Log
// takes it, so a function must let go of the lock before it calls Log.
struct Script {
    std::mutex lock;
    std::deque<Step> steps;
    // Answers for coming file dialogs, first in first out; nullopt stands for a dialog the user
    // cancels.
    std::deque<std::optional<std::string>> dialogs;
    std::string log;
    std::int32_t boxes = 0;
    std::string lastBox;
};

Script& S() {
    static Script s;
    return s;
}

// Every queue made and not yet disposed of, so that an address that arrives as a number can be
// told from a queue.
struct LiveQueues {
    std::mutex lock;
    std::set<const HostQueue*> queues;
};

LiveQueues& Live() {
    static LiveQueues l;
    return l;
}

void Log(const std::string& line) {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.log += line;
    s.log += '\n';
}

const char* Name(const Window* w) {
    return w && w->def && w->def->name ? w->def->name : "?";
}

// Finds a control by its number, which need not match its position in the array; null when the
// window has no such control.
const ControlDef* Control(const Window* w, std::int32_t number) {
    if (!w || !w->def) return nullptr;
    for (std::uint32_t i = 0; i < w->def->nControls; ++i)
        if (w->def->controls[i].number == number) return &w->def->controls[i];
    return nullptr;
}

// Plays a scripted entry of text by writing straight into the program's bound variable. A control
// that is unknown, unbound or bound to a variable without storage is passed over, and then nothing
// is logged either.
void Type(Window* w, std::int32_t control, const std::string& text) {
    const ControlDef* c = Control(w, control);
    if (!c || c->bound < 0 || static_cast<std::size_t>(c->bound) >= w->vars.size()) return;
    BoundVar& v = w->vars[c->bound];
    if (!v.address || v.size == 0) return;
    char* p = static_cast<char*>(v.address);
    switch (v.type) {
        // The number is cut to one byte: "300" is stored as 44, and text without leading digits as
        // 0.
        case TYPE_UINT8:
            *static_cast<std::uint8_t*>(v.address) =
                static_cast<std::uint8_t>(std::atoi(text.c_str()));
            break;
        case TYPE_TEXT: {
            // A fixed-length text has no terminator, so all v.size bytes may hold characters and
            // the rest is filled with spaces: "AB" in 5 bytes becomes "AB" and three spaces.
            std::size_t n = std::min<std::size_t>(text.size(), v.size);
            std::memset(p, ' ', v.size);
            std::memcpy(p, text.data(), n);
            break;
        }
        default: {  // NUL-terminated
            // One byte is kept for the NUL: "ABCDEF" in 5 bytes is stored as "ABCD". The
            // subtraction cannot wrap, because size 0 was turned away above.
            std::size_t n = std::min<std::size_t>(text.size(), v.size - 1);
            std::memset(p, 0, v.size);
            std::memcpy(p, text.data(), n);
            break;
        }
    }
    const bool secret = (c->flags & CTL_FLAG_PASSWORD) != 0;
    Log(std::string("type ") + std::to_string(control) + " " + (secret ? "***" : text));
}

// The text an entry's bound variable holds (space-padded texts without their padding).
std::string BoundText(const Window* w, const ControlDef& c) {
    if (c.bound < 0 || static_cast<std::size_t>(c.bound) >= w->vars.size()) return {};
    const BoundVar& v = w->vars[c.bound];
    if (!v.address || v.size == 0) return {};
    const char* p = static_cast<const char*>(v.address);
    if (v.type == TYPE_TEXT) {
        // A text of spaces alone comes back empty.
        std::size_t n = v.size;
        while (n > 0 && p[n - 1] == ' ') --n;
        return std::string(p, n);
    }
    if (v.type == TYPE_UINT8) return std::to_string(*static_cast<const std::uint8_t*>(v.address));
    // strnlen stops at the variable's size, so a value that fills it without a NUL is not read
    // past its end.
    return std::string(p, strnlen(p, v.size));
}

// What the window shows in its entries and check boxes ("entry 1 SHOP.QVL"); masked entries
// show "***" whatever they hold.
void LogFields(const Window* w) {
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        if (c.kind != CTL_ENTRY && c.kind != CTL_CHECK) continue;
        if (c.bound < 0) continue;
        const bool secret = (c.flags & CTL_FLAG_PASSWORD) != 0;
        Log(std::string(c.kind == CTL_ENTRY ? "entry " : "check ") + std::to_string(c.number) +
            " " + (secret ? "***" : BoundText(w, c)));
    }
}

// The shared way to close, used by Orv_CLOSEwindow, Orv_freewindow, Orv_EndEventLoop and
// Orv_EVENT. The `open` test makes repeated calls harmless: only the first one after an open
// destroys the system window and logs a line.
void Close(Window* w) {
    if (w && w->open) {
        w->open = false;
        system_windows::Close(w);
        Log(std::string("close ") + Name(w));
    }
}

}  // namespace

extern "C" {

void* Orv_NewMemT(const TypeRecord* type) {
    return type ? Orv_Alloc(type->size) : nullptr;
}

// Makes a window in the closed state; Orv_OPENwindow shows it and Orv_freewindow releases it. The
// window keeps a pointer into `resource`, which must therefore outlive it. The BoundVar entries
// are copied, but the addresses in them still refer to the program's variables.
Window* Orv_pwopen(const WindowResource* resource, const char* windowName, const BoundVar* vars,
                   std::uint32_t nVars) {
    if (!resource || !windowName) return nullptr;
    for (std::uint32_t i = 0; i < resource->nWindows; ++i) {
        const WindowDef& def = resource->windows[i];
        if (def.name && std::strcmp(def.name, windowName) == 0) {
            Window* w = new Window;
            w->def = &def;
            if (vars) w->vars.assign(vars, vars + nVars);
            return w;
        }
    }
    Orv_rterr(1, "window not found in its resource");
    return nullptr;
}

void Orv_OPENwindow(Window* w) {
    if (!w || w->open) return;
    w->open = true;
    // Cleared so that a window closed by its close event can be opened and run through Orv_EVENT
    // again. Events already posted are kept.
    w->closing = false;
    Log(std::string("open ") + Name(w));
    LogFields(w);
    if (system_windows::Active()) system_windows::Open(w);
}

void Orv_CLOSEwindow(Window* w) {
    Close(w);
}

// Closes first, so that the system window is gone before the state it uses is deleted. A null
// window is accepted.
void Orv_freewindow(Window* w) {
    Close(w);
    delete w;
}

void Orv_DISPLAY(Window* w) {
    if (!w) return;
    Log(std::string("display ") + Name(w));
    LogFields(w);
    system_windows::Display(w);
}

void Orv_SELECT(Window* w, std::int32_t control) {
    if (!w) return;
    Log("select " + std::to_string(control));
    system_windows::Select(w, control);
}

void Orv_StartEventLoop(Window*) {}
void Orv_EndEventLoop(Window* w) {
    Close(w);
}

// Delivers the next event, taking posted events first, then the system window's or, without one,
// the script's. It returns 0 once the window is closed, which ends the program's loop. A close
// event takes two calls: the first returns EVENT_CLOSEWINDOW and leaves the window open so the
// program can respond, the second closes it and returns 0.
std::int32_t Orv_EVENT(Window* w) {
    if (!w || !w->open || w->closing) {
        Close(w);
        if (w) w->event = w->control = w->key = 0;
        return 0;
    }
    // Reset before each event, so that a posted event, which carries no key, does not show the key
    // of the one before.
    w->event = w->control = w->key = 0;
    if (!w->posted.empty()) {
        auto [event, control] = w->posted.front();
        w->posted.pop_front();
        w->event = event;
        w->control = control;
    } else if (w->system != nullptr) {
        system_windows::NextEvent(w, &w->event, &w->control, &w->key);
    } else {
        // Type and choice steps are not events: they change the window's state and the loop goes
        // on. With the steps type, choose, accept, one call does all three and returns the accept.
        for (;;) {
            std::optional<Step> step;
            {
                Script& s = S();
                std::lock_guard<std::mutex> g(s.lock);
                // Takes the first step meant for this window and leaves those of other windows in
                // place. With steps for A, B, A, a call for B removes the middle one and A's order
                // stays as it was.
                for (auto it = s.steps.begin(); it != s.steps.end(); ++it)
                    if (it->window == Name(w)) {
                        // Copied out before the erase and used after the lock is released, since
                        // Type and the choice branch call Log, which locks again.
                        step = *it;
                        s.steps.erase(it);
                        break;
                    }
            }
            if (!step) {  // the script ran out: the developer closes the window
                w->event = EVENT_CLOSEWINDOW;
                break;
            }
            if (step->kind == Step::kType) {
                Type(w, step->control, step->text);
                continue;
            }
            if (step->kind == Step::kChoice) {
                w->choices[step->control] = step->event;
                Log("choose " + std::to_string(step->control) + " " + std::to_string(step->event));
                continue;
            }
            w->event = step->event;
            w->control = step->control;
            w->key = step->key;
            break;
        }
    }
    // Done for posted events too, so the program finds the user's latest input in its variables
    // whichever way the event came.
    if (w->system != nullptr) system_windows::ReadControls(w);
    if (w->event == EVENT_CLOSEWINDOW) w->closing = true;
    return w->event;
}

std::int32_t Orv_ACCEPTED(Window* w) {
    return w && w->event == EVENT_ACCEPTED ? w->control : 0;
}
std::int32_t Orv_FIELD(Window* w) {
    return w ? w->control : 0;
}
std::int32_t Orv_KEYCODE(Window* w) {
    return w && w->event == EVENT_KEY ? w->key : 0;
}

// A system window answers from its list; a scripted one gives the number last set by a choice
// step, 0 when there was none.
std::int32_t Orv_CHOICE(Window* w, std::int32_t control) {
    if (!w) return 0;
    if (w->system != nullptr) return system_windows::Choice(w, control);
    auto it = w->choices.find(control);
    return it == w->choices.end() ? 0 : it->second;
}

// Appends to the window's own queue, which Orv_EVENT empties in order, one entry per call, while
// the window is open and not closing.
void Orv_POST(Window* w, std::int32_t event, std::int32_t control) {
    if (w) w->posted.emplace_back(event, control);
}

void Orv_SetPropV(Window* w, std::int32_t control, std::int32_t prop, std::int32_t value) {
    if (!w) return;
    // Kept as decimal text in the same map as string properties, so Orv_GetPropS can read it back:
    // 12 is returned as "12".
    w->props[{control, prop}] = std::to_string(value);
    system_windows::SetProperty(w, control, prop, value);
    if (prop == PROP_HIDE)
        Log((value ? "hide " : "show ") + std::to_string(control));
    else
        Log("prop " + std::to_string(control) + " " + std::to_string(prop) + " " +
            std::to_string(value));
}

void Orv_SetPropS(Window* w, std::int32_t control, std::int32_t prop, const char* value) {
    if (!w) return;
    w->props[{control, prop}] = value ? value : "";
    if (prop == PROP_TEXT) system_windows::SetText(w, control, value);
    const ControlDef* c = Control(w, control);
    const bool secret = c && (c->flags & CTL_FLAG_PASSWORD) != 0;
    if (prop == PROP_TEXT)
        Log("text " + std::to_string(control) + " " + (secret ? "***" : value ? value : ""));
    else
        Log("prop " + std::to_string(control) + " " + std::to_string(prop) + " " +
            (value ? value : ""));
}

// A value set by the program wins over the description's text. The result points into the window's
// scratch string, so it holds only until the next call for the same window, or until the window is
// freed.
const char* Orv_GetPropS(Window* w, std::int32_t control, std::int32_t prop) {
    if (!w) return "";
    auto it = w->props.find({control, prop});
    if (it != w->props.end()) {
        w->scratch = it->second;
    } else if (prop == PROP_TEXT) {
        const ControlDef* c = Control(w, control);
        // Control 0 means the window itself, whose text is its caption.
        const char* text = control == 0 ? w->def->caption : (c ? c->text : nullptr);
        w->scratch = text ? text : "";
    } else {
        w->scratch.clear();
    }
    return w->scratch.c_str();
}

// Returns 1 with a name in fileName, or 0 with the buffer untouched when the scripted answer is a
// cancel or none is left. A scripted answer is used up even when the caller gives no buffer for
// it.
std::int32_t Orv_FILEDIALOG(const char* title, char* fileName, std::uint32_t size,
                            const char* filter, std::int32_t flags) {
    if (system_windows::Active()) {
        Log(std::string("filedialog ") + (title ? title : "") + " flags " + std::to_string(flags));
        return fileName && size ? system_windows::FileDialog(title, fileName, size, filter, flags)
                                : 0;
    }
    std::optional<std::string> answer;
    bool any = false;
    {
        Script& s = S();
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.dialogs.empty()) {
            answer = s.dialogs.front();
            s.dialogs.pop_front();
            any = true;
        }
    }
    Log(std::string("filedialog ") + (title ? title : "") + " flags " + std::to_string(flags));
    if (!any || !answer || !fileName || size == 0) return 0;
    // A longer name is cut to leave room for the NUL: with size 8, "ORDERS.QVL" becomes "ORDERS.".
    std::size_t n = std::min<std::size_t>(answer->size(), size - 1);
    std::memcpy(fileName, answer->data(), n);
    fileName[n] = '\0';
    return 1;
}

void Orv_SHORTPATH(char* out, std::uint32_t size) {
    if (!out || size == 0) return;
    std::error_code ec;
    std::string p = std::filesystem::current_path(ec).string();
    std::size_t n = std::min<std::size_t>(p.size(), size - 1);
    std::memcpy(out, p.data(), n);
    out[n] = '\0';
}

std::int32_t Orv_SETPATH(const char* directory) {
    if (!directory || !*directory) return 3;
    std::error_code ec;
    std::filesystem::current_path(directory, ec);
    if (ec) return 3;
    Log(std::string("setpath ") + directory);
    return 0;
}

void Orv_HELP(const char* topic) {
    Log(std::string("help ") + (topic ? topic : ""));
    if (system_windows::Active()) system_windows::ShowHelp(topic);
}

// Counts and records the message before anything is shown. The answer is defaultAnswer in either
// mode, so a scripted run never waits here.
std::int32_t Orv_MessageBox(const char* text, const char* caption, std::int32_t,
                            std::int32_t defaultAnswer) {
    {
        Script& s = S();
        std::lock_guard<std::mutex> g(s.lock);
        ++s.boxes;
        s.lastBox = text ? text : "";
    }
    Log(std::string("message ") + (caption ? caption : "") + ": " + (text ? text : ""));
    if (system_windows::Active()) system_windows::ShowMessage(text, caption);
    return defaultAnswer;
}

std::int32_t Orv_UseSystemWindows(std::int32_t on) {
    return system_windows::Choose(on != 0) ? 1 : 0;
}

void Orv_ScriptWindowEvent(const char* window, std::int32_t event, std::int32_t control,
                           std::int32_t keyCode) {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.steps.push_back(Step{Step::kEvent, window ? window : "", event, control, keyCode, {}});
}

void Orv_ScriptType(const char* window, std::int32_t control, const char* text) {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.steps.push_back(Step{Step::kType, window ? window : "", 0, control, 0, text ? text : ""});
}

void Orv_ScriptChoice(const char* window, std::int32_t control, std::int32_t choice) {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.steps.push_back(Step{Step::kChoice, window ? window : "", choice, control, 0, {}});
}

void Orv_ScriptFileDialog(const char* fileName) {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (fileName)
        s.dialogs.emplace_back(std::string(fileName));
    else
        s.dialogs.emplace_back(std::nullopt);
}

void Orv_ClearWindowScript() {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.steps.clear();
    s.dialogs.clear();
    s.log.clear();
    s.boxes = 0;
    s.lastBox.clear();
}

// The pointer refers to the live log string: a further logged line or a clear may invalidate it,
// so copy the text before making other calls.
const char* Orv_WindowLog() {
    // The log only grows between clears; the caller reads it on the thread that made it.
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.log.c_str();
}

std::int32_t Orv_MessageBoxCount() {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.boxes;
}

const char* Orv_LastMessageBox() {
    Script& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    return s.lastBox.c_str();
}

HostQueue* Orv_NEWqueue(std::uint32_t recordSize) {
    HostQueue* q = new HostQueue;
    q->size = recordSize;
    q->buffer = static_cast<std::uint8_t*>(Orv_Alloc(recordSize));
    LiveQueues& l = Live();
    std::lock_guard<std::mutex> g(l.lock);
    l.queues.insert(q);
    return q;
}

// Looks the address up among the live queues without reading through it, so a number that is no
// queue gives null and is not dereferenced.
HostQueue* Orv_LiveQueue(std::uintptr_t address) {
    const auto* q = reinterpret_cast<const HostQueue*>(address);
    LiveQueues& l = Live();
    std::lock_guard<std::mutex> g(l.lock);
    return l.queues.count(q) ? const_cast<HostQueue*>(q) : nullptr;
}

void* Orv_QUEUEbuffer(HostQueue* q, std::uint32_t* size) {
    if (size) *size = q ? q->size : 0;
    return q ? q->buffer : nullptr;
}

// Appends a copy of `record`, or of the queue's own buffer when `record` is null. The source must
// hold at least q->size bytes.
std::int32_t Orv_ADDqueue(HostQueue* q, const void* record) {
    if (!q) return err::kNoMemory;
    const std::uint8_t* p = record ? static_cast<const std::uint8_t*>(record) : q->buffer;
    if (!p) return err::kNoMemory;  // the queue's own record could not be allocated
    q->records.emplace_back(p, p + q->size);
    return 0;
}

// Records are numbered from 1; 0 or a number past the end gives null. The pointer leads to the
// stored record itself, so writing through it changes the queue. It is valid until that record is
// deleted or the queue is emptied.
void* Orv_GETqueueptr(HostQueue* q, std::uint32_t index) {
    if (!q || index == 0 || index > q->records.size()) return nullptr;
    return q->records[index - 1].data();
}

std::uint32_t Orv_RECORDSqueue(const HostQueue* q) {
    return q ? static_cast<std::uint32_t>(q->records.size()) : 0;
}

// Later records move down by one: after deleting 2 of 3, the former record 3 is number 2. An index
// out of range changes nothing.
void Orv_DELETEqueue(HostQueue* q, std::uint32_t index) {
    if (q && index >= 1 && index <= q->records.size())
        q->records.erase(q->records.begin() + (index - 1));
}

// A stable sort, so records that compare equal keep the order in which they stood. The callback
// gets pointers to the two records' bytes and returns a negative number when the first goes before
// the second.
void Orv_SORTqueue(HostQueue* q, std::int32_t (*compare)(const void*, const void*)) {
    if (!q || !compare) return;
    std::stable_sort(q->records.begin(), q->records.end(),
                     [&](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
                         return compare(a.data(), b.data()) < 0;
                     });
}

// Empties the queue but keeps it, its buffer and its record size for further use; Orv_FREEqueuea
// disposes of the queue itself.
void Orv_FREEqueue(HostQueue* q) {
    if (q) q->records.clear();
}

void Orv_FREEqueuea(HostQueue* q) {
    if (!q) return;
    {
        LiveQueues& l = Live();
        std::lock_guard<std::mutex> g(l.lock);
        // Taken off the live list before the memory is freed, so that Orv_LiveQueue cannot hand
        // out an address whose queue has already been deleted.
        l.queues.erase(q);
    }
    Orv_Free(q->buffer);
    delete q;
}

}  // extern "C"

}  // namespace qvl
