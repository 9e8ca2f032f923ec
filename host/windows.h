// Window, queue and message services of the runtime, as a headless stand-in.
//
// A driver describes its windows as data (WindowResource) and runs them through these calls.
// By default there is no screen (on the Windows target a program may choose the system's
// windows instead, Orv_UseSystemWindows): events come from a script that a program or test sets up
// beforehand (Orv_ScriptWindowEvent and kin), file dialogs answer from a scripted list, message
// boxes are recorded, and every visible action is written to a log that a test can read
// (Orv_WindowLog). A window whose script runs out is closed: Orv_EVENT then returns 0, as after a
// close.
//
// Included by host/runtime.h. Thread-safety: windows are modal in their thread; the script,
// the log and the message-box record are process-wide and guarded.
#pragma once

#include <cstdint>

#include "host/runtime.h"

namespace qvl {

enum ControlKind : std::int32_t {
    CTL_PROMPT = 1,
    CTL_ENTRY = 2,
    CTL_BUTTON = 3,
    CTL_LIST = 4,
    CTL_CHECK = 5,
};

enum ControlFlag : std::int32_t {
    CTL_FLAG_ESC = 0x01,       // the Esc key accepts this button
    CTL_FLAG_DEFAULT = 0x02,   // the Enter key accepts this button (the window's default)
    CTL_FLAG_PASSWORD = 0x04,  // an entry that shows its text masked and never logs it
};

// Events delivered by Orv_EVENT.
enum WindowEvent : std::int32_t {
    EVENT_ACCEPTED = 0x01,      // a control was accepted (button pressed, entry completed)
    EVENT_NEWSELECTION = 0x02,  // the choice of a list changed
    EVENT_KEY = 0x10,           // a key was pressed (Orv_KEYCODE)
    EVENT_CLOSEWINDOW = 0x201,  // the window is asked to close
};

// Window properties (control 0 is the window itself).
enum WindowProp : std::int32_t {
    PROP_TEXT = 31744,
    PROP_YPOS = 31747,
    PROP_HEIGHT = 31749,
    PROP_HIDE = 31845,
};

struct ControlDef {
    std::int32_t number;  // field number; 0 for an unnumbered prompt
    std::int32_t kind;    // ControlKind
    const char* useName;  // "?OK"; may be null
    const char* text;     // text, or the picture of an entry
    std::int16_t x, y, w, h;
    std::int32_t flags;  // ControlFlag
    std::int32_t bound;  // index of the bound variable, -1 for none
    const char* tip;     // tooltip text (lines separated by CR LF); may be null
};

struct WindowDef {
    const char* name;  // "P4$SELECTFILEWIN"
    const char* caption;
    const char* helpTopic;  // may be null
    std::int16_t w, h;      // dialog units of the window's font
    const ControlDef* controls;
    std::uint32_t nControls;
    const char* fontName;     // "MS Sans Serif"; null for the system's dialog font
    std::int16_t fontPoints;  // 8
};

struct WindowResource {
    const char* type;  // "DABDUMP"
    const char* module;
    const WindowDef* windows;
    std::uint32_t nWindows;
};

// A variable bound to a control: a text buffer (TYPE_ZTEXT: NUL-terminated, TYPE_TEXT:
// space-padded), a byte (TYPE_UINT8, check boxes) or, for a list, the HostQueue it shows
// (type 0, address = the queue).
struct BoundVar {
    void* address;
    std::uint32_t size;
    std::uint8_t type;
};

struct Window;
struct HostQueue;

// Typed allocation: a zero-filled block of the record's size (free with Orv_Free).
struct TypeRecord {
    const char* name;
    std::uint32_t size;
};

extern "C" {

ORV_API void* Orv_NewMemT(const TypeRecord* type);

// ---- windows ----
// Prepares a window of the resource bound to the variables; null for an unknown window name.
ORV_API Window* Orv_pwopen(const WindowResource* resource, const char* windowName,
                           const BoundVar* vars, std::uint32_t nVars);
ORV_API void Orv_OPENwindow(Window* w);
ORV_API void Orv_CLOSEwindow(Window* w);
ORV_API void Orv_freewindow(Window* w);  // closes it when open; null is fine
ORV_API void Orv_DISPLAY(Window* w);
ORV_API void Orv_SELECT(Window* w, std::int32_t control);  // moves the focus
ORV_API void Orv_StartEventLoop(Window* w);
// The next event: a posted one first, then the script's; 0 once the window is closed.
ORV_API std::int32_t Orv_EVENT(Window* w);
ORV_API void Orv_EndEventLoop(Window* w);
ORV_API std::int32_t Orv_ACCEPTED(Window* w);  // control of the current accepted event, else 0
ORV_API std::int32_t Orv_FIELD(Window* w);     // control of the current event, else 0
ORV_API std::int32_t Orv_KEYCODE(Window* w);   // key of the current key event, else 0
ORV_API std::int32_t Orv_CHOICE(Window* w, std::int32_t control);  // list choice from 1; 0 none
ORV_API void Orv_POST(Window* w, std::int32_t event, std::int32_t control);
ORV_API void Orv_SetPropV(Window* w, std::int32_t control, std::int32_t prop, std::int32_t value);
ORV_API void Orv_SetPropS(Window* w, std::int32_t control, std::int32_t prop, const char* value);
// The property as text ("" when never set; numbers in decimal). Valid until the next call.
ORV_API const char* Orv_GetPropS(Window* w, std::int32_t control, std::int32_t prop);

// Host file dialog on a file name buffer: 1 when a file was chosen (the buffer holds it), 0 when
// cancelled. Answers come from Orv_ScriptFileDialog; with none left it is cancelled.
ORV_API std::int32_t Orv_FILEDIALOG(const char* title, char* fileName, std::uint32_t size,
                                    const char* filter, std::int32_t flags);
ORV_API void Orv_SHORTPATH(char* out, std::uint32_t size);  // the current directory
ORV_API std::int32_t Orv_SETPATH(const char* directory);    // 0, or 3 for a bad path
// The help of a topic: logged; on the system windows, a message box with the help of the shown
// window whose help topic it is.
ORV_API void Orv_HELP(const char* topic);
// Shows a message; returns `defaultAnswer` (the stand-in's user always takes the default).
ORV_API std::int32_t Orv_MessageBox(const char* text, const char* caption, std::int32_t buttons,
                                    std::int32_t defaultAnswer);

// Chooses the system's own windows (on) or the scripted ones (off, the default). Only the
// Windows target has system windows: there a window opened while they are chosen is a real
// dialog, the file dialog the system's open-file dialog and a message box the system's; the log
// and the message-box record are kept as with the scripted ones. Returns 1 when the choice took
// effect.
ORV_API std::int32_t Orv_UseSystemWindows(std::int32_t on);

// ---- script and record (for programs and tests) ----
// Queues an event for the window of that name; a key event carries keyCode.
ORV_API void Orv_ScriptWindowEvent(const char* window, std::int32_t event, std::int32_t control,
                                   std::int32_t keyCode);
// Queues typing: before the window's next event the control's bound variable receives text.
ORV_API void Orv_ScriptType(const char* window, std::int32_t control, const char* text);
// Queues a list choice (from 1) made before the window's next event.
ORV_API void Orv_ScriptChoice(const char* window, std::int32_t control, std::int32_t choice);
// Queues a file dialog answer; null means the developer cancels.
ORV_API void Orv_ScriptFileDialog(const char* fileName);
ORV_API void Orv_ClearWindowScript();  // also clears the log and the message-box record
// Every action so far, one per line ("open P4$SELECTFILEWIN", "hide 5", "help ~DrvStrQvl",
// "filedialog Select Transaction Control File flags 17", "close P4$SELECTFILEWIN", ...). Opening
// and redisplaying a window also log what its bound entries and check boxes show ("entry 1
// SHOP.QVL", "check 3 1"); a masked entry shows "***", and its typing is logged as "***" too.
ORV_API const char* Orv_WindowLog();
ORV_API std::int32_t Orv_MessageBoxCount();
ORV_API const char* Orv_LastMessageBox();  // "" when none

// ---- queues of fixed-size records ----
// A queue has a record buffer of its record size (zero-filled at first), as a program's queue
// has its record.
ORV_API HostQueue* Orv_NEWqueue(std::uint32_t recordSize);
// The queue at an address that came as a number (a program's text), when it is a queue made by
// Orv_NEWqueue and not yet disposed of; null for anything else. Never reads the address.
ORV_API HostQueue* Orv_LiveQueue(std::uintptr_t address);
// The record buffer and its size (*size may be null).
ORV_API void* Orv_QUEUEbuffer(HostQueue* q, std::uint32_t* size);
// Copies the record (null: the record buffer) to the end of the queue; 0, or 8 for no queue.
ORV_API std::int32_t Orv_ADDqueue(HostQueue* q, const void* record);
ORV_API void* Orv_GETqueueptr(HostQueue* q, std::uint32_t index);  // from 1; null beyond
ORV_API std::uint32_t Orv_RECORDSqueue(const HostQueue* q);
ORV_API void Orv_DELETEqueue(HostQueue* q, std::uint32_t index);  // from 1
// Stable sort by the comparison (negative, zero, positive as strcmp).
ORV_API void Orv_SORTqueue(HostQueue* q, std::int32_t (*compare)(const void*, const void*));
ORV_API void Orv_FREEqueue(HostQueue* q);   // empties it
ORV_API void Orv_FREEqueuea(HostQueue* q);  // empties and disposes of it; null is fine

}  // extern "C"

}  // namespace qvl
