// The system windows of the Windows target: a window description becomes a dialog built in
// memory (a dialog template in dialog units of the description's font), run modeless in the
// calling thread, whose messages become the window services' events. Elsewhere there are none
// and the scripted services stay in use.
//
// Controls and events:
//   prompt -> static text; entry -> edit box (masked for a password entry); button -> push button
//   (the default button for CTL_FLAG_DEFAULT); check box -> automatic check box; list -> list
//   box showing the bound queue's records. Control n has the dialog item id 1000 + n; prompts
//   without a number have none.
//   A click on a button or check box is EVENT_ACCEPTED of its control; a list's selection
//   change EVENT_NEWSELECTION, its double click EVENT_ACCEPTED; Enter that the dialog does not
//   give to a button is the key 13, Esc the key 27; the close box EVENT_CLOSEWINDOW. The dialog
//   manager handles Tab, the arrows and the accelerators ("&OK": Alt+O).
//   Tips become tooltips of their controls (several lines, as written).
//   F1 presses the window's "?HELP" button, where it has one. The help of a topic (Orv_HELP) is
//   a message box of the shown window that names the topic: its caption and the tips of its
//   controls, each under the control's name; there is no help file behind the topics.
// A description's size of 0 sizes the control to its text.
//
// Bound variables and controls: the variables are written into the controls when the window
// opens and at Orv_DISPLAY, and read back from them before every event is delivered.
#include "runtime/window_state.h"

#if defined(_WIN32)

#include <windows.h>
// clang-format off
#include <commctrl.h>
#include <commdlg.h>
#include <cderr.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

namespace qvl::system_windows {
namespace {

constexpr WORD kIdBase = 1000;
constexpr WORD kNoId = 0xFFFF;

bool gActive = false;
std::vector<Window*> gShown;  // the windows shown, the latest last

struct Shown {
    HWND dialog = nullptr;
    HWND tooltip = nullptr;
    std::deque<std::pair<std::int32_t, std::pair<std::int32_t, std::int32_t>>> events;
    std::vector<std::wstring> tips;  // kept alive while the tooltip shows them
};

Shown* StateOf(Window* w) {
    return static_cast<Shown*>(w->system);
}

const ControlDef* Find(const Window* w, std::int32_t number) {
    for (std::uint32_t i = 0; i < w->def->nControls; ++i)
        if (w->def->controls[i].number == number) return &w->def->controls[i];
    return nullptr;
}

HWND Item(Window* w, std::int32_t number) {
    Shown* s = StateOf(w);
    if (s == nullptr) return nullptr;
    return number == 0 ? s->dialog : GetDlgItem(s->dialog, kIdBase + number);
}

// The visible length of a text in characters, without its accelerator marks.
int VisibleLength(const char* text) {
    int n = 0;
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p != '&') ++n;
    return n;
}

class Template {
  public:
    void Word(WORD w) { words_.push_back(w); }
    void Dword(DWORD d) {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Text(const char* text) {
        const std::string s = text ? text : "";
        const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, wide.data(), n);
        for (wchar_t c : wide) Word(static_cast<WORD>(c));
    }
    void AlignDword() {
        if (words_.size() % 2) Word(0);
    }
    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

  private:
    std::vector<WORD> words_;
};

struct ItemStyle {
    DWORD style;
    WORD atom;
};

ItemStyle StyleOf(const ControlDef& c) {
    const DWORD base = WS_CHILD | WS_VISIBLE;
    switch (c.kind) {
        case CTL_ENTRY:
            return {base | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL |
                        ((c.flags & CTL_FLAG_PASSWORD) ? DWORD{ES_PASSWORD} : 0),
                    0x0081};
        case CTL_BUTTON:
            return {
                base | WS_TABSTOP |
                    ((c.flags & CTL_FLAG_DEFAULT) ? DWORD{BS_DEFPUSHBUTTON} : DWORD{BS_PUSHBUTTON}),
                0x0080};
        case CTL_CHECK:
            return {base | WS_TABSTOP | BS_AUTOCHECKBOX, 0x0080};
        case CTL_LIST:
            return {base | WS_BORDER | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
                    0x0083};
        default:
            return {base | SS_LEFTNOWORDWRAP, 0x0082};
    }
}

void SizeOf(const ControlDef& c, short* w, short* h) {
    *w = c.w;
    *h = c.h;
    if (c.w != 0 && c.h != 0) return;
    const int chars = VisibleLength(c.text);
    if (c.kind == CTL_CHECK) {
        if (*w == 0) *w = static_cast<short>(chars * 4 + 14);
        if (*h == 0) *h = 10;
    } else {
        if (*w == 0) *w = static_cast<short>(chars * 4 + 4);
        if (*h == 0) *h = 8;
    }
}

Template Build(const WindowDef& def) {
    Template t;
    const bool font = def.fontName != nullptr;
    t.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER |
            (font ? DWORD{DS_SETFONT} : 0));
    t.Dword(0);
    t.Word(static_cast<WORD>(def.nControls));
    t.Word(0);
    t.Word(0);
    t.Word(static_cast<WORD>(def.w));
    t.Word(static_cast<WORD>(def.h));
    t.Word(0);  // no menu
    t.Word(0);  // the dialog class
    t.Text(def.caption);
    if (font) {
        t.Word(static_cast<WORD>(def.fontPoints));
        t.Text(def.fontName);
    }
    for (std::uint32_t i = 0; i < def.nControls; ++i) {
        const ControlDef& c = def.controls[i];
        const ItemStyle s = StyleOf(c);
        short w = 0, h = 0;
        SizeOf(c, &w, &h);
        t.AlignDword();
        t.Dword(s.style);
        t.Dword(0);
        t.Word(static_cast<WORD>(c.x));
        t.Word(static_cast<WORD>(c.y));
        t.Word(static_cast<WORD>(w));
        t.Word(static_cast<WORD>(h));
        t.Word(c.number != 0 ? static_cast<WORD>(kIdBase + c.number) : kNoId);
        t.Word(0xFFFF);
        t.Word(s.atom);
        t.Text(c.kind == CTL_ENTRY || c.kind == CTL_LIST ? "" : c.text);
        t.Word(0);  // no creation data
    }
    return t;
}

void Push(Window* w, std::int32_t event, std::int32_t control, std::int32_t key) {
    if (Shown* s = StateOf(w)) s->events.push_back({event, {control, key}});
}

// F1: the window's Help button is pressed, where it has one.
void PressHelp(Window* w) {
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        if (c.kind == CTL_BUTTON && c.useName != nullptr && std::strcmp(c.useName, "?HELP") == 0)
            Push(w, EVENT_ACCEPTED, c.number, 0);
    }
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        return FALSE;  // the focus is the window services' to set
    }
    Window* w = reinterpret_cast<Window*>(GetWindowLongPtrA(dialog, DWLP_USER));
    if (w == nullptr) return FALSE;
    switch (message) {
        case WM_COMMAND: {
            const WORD id = LOWORD(wParam);
            const WORD code = HIWORD(wParam);
            if (id == IDOK) {
                Push(w, EVENT_KEY, 0, 13);
                return TRUE;
            }
            if (id == IDCANCEL) {
                Push(w, EVENT_KEY, 0, 27);
                return TRUE;
            }
            if (id <= kIdBase || id == kNoId) return FALSE;
            const std::int32_t number = id - kIdBase;
            const ControlDef* c = Find(w, number);
            if (c == nullptr) return FALSE;
            if ((c->kind == CTL_BUTTON || c->kind == CTL_CHECK) && code == BN_CLICKED)
                Push(w, EVENT_ACCEPTED, number, 0);
            else if (c->kind == CTL_LIST && code == LBN_SELCHANGE)
                Push(w, EVENT_NEWSELECTION, number, 0);
            else if (c->kind == CTL_LIST && code == LBN_DBLCLK)
                Push(w, EVENT_ACCEPTED, number, 0);
            return TRUE;
        }
        case WM_CLOSE:
            Push(w, EVENT_CLOSEWINDOW, 0, 0);
            return TRUE;
        case WM_HELP:
            PressHelp(w);
            return TRUE;
        default:
            return FALSE;
    }
}

std::wstring Wide(const char* text) {
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring s(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, s.data(), n);
    return s;
}

void AddTips(Window* w) {
    Shown* s = StateOf(w);
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        if (c.tip == nullptr || c.number == 0) continue;
        if (s->tooltip == nullptr) {
            s->tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                         WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, s->dialog,
                                         nullptr, GetModuleHandleW(nullptr), nullptr);
            if (s->tooltip == nullptr) return;
            SendMessageW(s->tooltip, TTM_SETMAXTIPWIDTH, 0, 480);
            SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);
        }
        s->tips.push_back(Wide(c.tip));
        TTTOOLINFOW ti = {};
        ti.cbSize = TTTOOLINFOW_V1_SIZE;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = s->dialog;
        ti.uId = reinterpret_cast<UINT_PTR>(Item(w, c.number));
        ti.lpszText = s->tips.back().data();
        SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

// The description of an unnumbered prompt, matched by its text.
const ControlDef* UnnumberedPrompt(Window* w, HWND item) {
    char text[256] = {};
    GetWindowTextA(item, text, sizeof text);
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        if (c.number == 0 && std::strcmp(c.text ? c.text : "", text) == 0) return &c;
    }
    return nullptr;
}

const BoundVar* VarOf(Window* w, const ControlDef& c) {
    if (c.bound < 0 || static_cast<std::size_t>(c.bound) >= w->vars.size()) return nullptr;
    const BoundVar& v = w->vars[c.bound];
    return v.address != nullptr ? &v : nullptr;
}

// A control described without a size gets the size of its text in the dialog's font (and a
// check box's square).
void FitToText(HWND item, const ControlDef* c) {
    if (item == nullptr || c == nullptr || (c->w != 0 && c->h != 0)) return;
    char shown[256] = {};
    GetWindowTextA(item, shown, sizeof shown);
    std::string text;
    for (const char* p = shown; *p; ++p)
        if (*p != '&') text += *p;
    HDC dc = GetDC(item);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(item, WM_GETFONT, 0, 0)));
    SIZE extent = {};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(item, dc);
    RECT r;
    GetWindowRect(item, &r);
    int width = extent.cx + 2;
    int height = r.bottom - r.top;
    if (c->kind == CTL_CHECK) width += GetSystemMetrics(SM_CXMENUCHECK) + 6;
    if (c->w != 0) width = r.right - r.left;
    if (c->h == 0 && extent.cy > height) height = extent.cy;
    SetWindowPos(item, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
}

// A tip's lines (broken for a tooltip's width) joined into paragraphs, which the message box
// breaks at its own width; an empty line parts two paragraphs.
std::string Paragraphs(const char* tip) {
    std::string out, line;
    const auto flush = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty())
            out += "\r\n\r\n";
        else
            out += (out.empty() || out.back() == '\n' ? "" : " ") + line;
        line.clear();
    };
    for (const char* p = tip; *p; ++p) {
        if (*p == '\r') continue;
        if (*p == '\n')
            flush();
        else
            line += *p;
    }
    flush();
    return out;
}

}  // namespace

bool Active() {
    return gActive;
}

bool Choose(bool on) {
    gActive = on;
    return true;
}

void Open(Window* w) {
    static const bool controls = [] {
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
        return InitCommonControlsEx(&icc) != FALSE;
    }();
    (void)controls;
    const Template t = Build(*w->def);
    auto* s = new Shown;
    w->system = s;
    s->dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t.Data(), GetActiveWindow(),
                                           &DialogProc, reinterpret_cast<LPARAM>(w));
    if (s->dialog == nullptr) {
        delete s;
        w->system = nullptr;
        return;
    }
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        if (c.number != 0) FitToText(Item(w, c.number), &c);
    }
    for (HWND c = GetWindow(s->dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if (GetDlgCtrlID(c) == kNoId) FitToText(c, UnnumberedPrompt(w, c));
    AddTips(w);
    Display(w);
    ShowWindow(s->dialog, SW_SHOW);
    SetForegroundWindow(s->dialog);
    gShown.push_back(w);
}

void Close(Window* w) {
    Shown* s = StateOf(w);
    if (s == nullptr) return;
    std::erase(gShown, w);
    if (s->tooltip != nullptr) DestroyWindow(s->tooltip);
    if (s->dialog != nullptr) DestroyWindow(s->dialog);
    delete s;
    w->system = nullptr;
}

void Display(Window* w) {
    if (StateOf(w) == nullptr) return;
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        const BoundVar* v = VarOf(w, c);
        HWND item = Item(w, c.number);
        if (v == nullptr || item == nullptr || c.number == 0) continue;
        if (c.kind == CTL_ENTRY) {
            const char* p = static_cast<const char*>(v->address);
            std::string text(p, v->type == TYPE_TEXT ? v->size : strnlen(p, v->size));
            while (v->type == TYPE_TEXT && !text.empty() && text.back() == ' ') text.pop_back();
            SendMessageA(item, EM_LIMITTEXT, v->type == TYPE_TEXT ? v->size : v->size - 1, 0);
            SetWindowTextA(item, text.c_str());
        } else if (c.kind == CTL_CHECK) {
            SendMessageA(
                item, BM_SETCHECK,
                *static_cast<const std::uint8_t*>(v->address) ? BST_CHECKED : BST_UNCHECKED, 0);
        } else if (c.kind == CTL_LIST) {
            HostQueue* q = static_cast<HostQueue*>(v->address);
            const LRESULT selected = SendMessageA(item, LB_GETCURSEL, 0, 0);
            SendMessageA(item, LB_RESETCONTENT, 0, 0);
            for (std::uint32_t r = 1; r <= Orv_RECORDSqueue(q); ++r) {
                const char* record = static_cast<const char*>(Orv_GETqueueptr(q, r));
                SendMessageA(item, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(record));
            }
            if (selected != LB_ERR) SendMessageA(item, LB_SETCURSEL, selected, 0);
        }
    }
}

void ReadControls(Window* w) {
    if (StateOf(w) == nullptr) return;
    for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
        const ControlDef& c = w->def->controls[i];
        const BoundVar* v = VarOf(w, c);
        HWND item = Item(w, c.number);
        if (v == nullptr || item == nullptr || c.number == 0 || v->size == 0) continue;
        if (c.kind == CTL_ENTRY) {
            char* p = static_cast<char*>(v->address);
            std::vector<char> text(v->size + 1, '\0');
            GetWindowTextA(item, text.data(), static_cast<int>(text.size()));
            const std::size_t n = std::strlen(text.data());
            if (v->type == TYPE_TEXT) {
                std::memset(p, ' ', v->size);
                std::memcpy(p, text.data(), n < v->size ? n : v->size);
            } else {
                std::memset(p, 0, v->size);
                std::memcpy(p, text.data(), n < v->size - 1 ? n : v->size - 1);
            }
        } else if (c.kind == CTL_CHECK) {
            *static_cast<std::uint8_t*>(v->address) =
                SendMessageA(item, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
        }
    }
}

void Select(Window* w, std::int32_t control) {
    Shown* s = StateOf(w);
    HWND item = Item(w, control);
    if (s != nullptr && item != nullptr)
        SendMessageA(s->dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
}

void NextEvent(Window* w, std::int32_t* event, std::int32_t* control, std::int32_t* key) {
    Shown* s = StateOf(w);
    *event = EVENT_CLOSEWINDOW;
    *control = *key = 0;
    if (s == nullptr) return;
    while (s->events.empty()) {
        MSG m;
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(m.wParam));  // for the outer loop
            Push(w, EVENT_CLOSEWINDOW, 0, 0);
            break;
        }
        if (m.message == WM_KEYDOWN && m.wParam == VK_F1 &&
            (m.hwnd == s->dialog || IsChild(s->dialog, m.hwnd))) {
            PressHelp(w);
            continue;
        }
        if (!IsDialogMessageW(s->dialog, &m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    ReadControls(w);
    const auto e = s->events.front();
    s->events.pop_front();
    *event = e.first;
    *control = e.second.first;
    *key = e.second.second;
}

std::int32_t Choice(Window* w, std::int32_t control) {
    HWND item = Item(w, control);
    if (item == nullptr) return 0;
    const LRESULT r = SendMessageA(item, LB_GETCURSEL, 0, 0);
    return r == LB_ERR ? 0 : static_cast<std::int32_t>(r) + 1;
}

void SetProperty(Window* w, std::int32_t control, std::int32_t prop, std::int32_t value) {
    Shown* s = StateOf(w);
    HWND item = Item(w, control);
    if (s == nullptr || item == nullptr) return;
    if (prop == PROP_HIDE) {
        ShowWindow(item, value ? SW_HIDE : SW_SHOW);
        return;
    }
    RECT units = {0, 0, 0, value};
    MapDialogRect(s->dialog, &units);
    const int pixels = units.bottom;
    if (control == 0) {
        if (prop != PROP_HEIGHT) return;
        RECT client;
        GetClientRect(s->dialog, &client);
        RECT outer = {0, 0, client.right, pixels};
        AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongW(s->dialog, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongW(s->dialog, GWL_EXSTYLE)));
        SetWindowPos(s->dialog, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    RECT r;
    GetWindowRect(item, &r);
    MapWindowPoints(nullptr, s->dialog, reinterpret_cast<POINT*>(&r), 2);
    if (prop == PROP_YPOS)
        SetWindowPos(item, nullptr, r.left, pixels, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    else if (prop == PROP_HEIGHT)
        SetWindowPos(item, nullptr, 0, 0, r.right - r.left, pixels, SWP_NOMOVE | SWP_NOZORDER);
}

void SetText(Window* w, std::int32_t control, const char* text) {
    HWND item = Item(w, control);
    if (item == nullptr) return;
    SetWindowTextA(item, text ? text : "");
    if (control != 0) FitToText(item, Find(w, control));
}

std::int32_t FileDialog(const char* title, char* fileName, std::uint32_t size, const char* filter,
                        std::int32_t flags) {
    // "Name|pattern|Name|pattern" -> the system's NUL-separated list with two NULs at the end.
    std::string list = filter ? filter : "";
    for (char& c : list)
        if (c == '|') c = '\0';
    list.append(2, '\0');
    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof current, current);
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = GetActiveWindow();
    ofn.lpstrFilter = list.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = fileName;
    ofn.nMaxFile = size;
    ofn.lpstrInitialDir = current;
    ofn.lpstrTitle = title;
    // The import's browse (flags with 2) wants a file that exists; a transaction control file
    // may be new.
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
                ((flags & 2) ? DWORD{OFN_FILEMUSTEXIST} : 0);
    if (GetOpenFileNameA(&ofn)) return 1;
    if (CommDlgExtendedError() == FNERR_INVALIDFILENAME && fileName[0] != '\0') {
        fileName[0] = '\0';  // a start that is no file name: browse from nothing
        if (GetOpenFileNameA(&ofn)) return 1;
    }
    return 0;
}

void ShowMessage(const char* text, const char* caption) {
    MessageBoxA(GetActiveWindow(), text ? text : "", caption ? caption : "",
                MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

void ShowHelp(const char* topic) {
    const char* name = topic != nullptr ? topic : "";
    Window* w = nullptr;
    for (Window* shown : gShown)
        if (shown->def->helpTopic != nullptr && std::strcmp(shown->def->helpTopic, name) == 0)
            w = shown;
    std::string text, caption = "Help";
    if (w == nullptr) {
        text = std::string("There is no help on ") + name + ".";
    } else {
        caption = std::string(w->def->caption != nullptr ? w->def->caption : "") + " - Help";
        text = w->def->caption != nullptr ? w->def->caption : "";
        // A control is named by its text, an entry by the prompt before it.
        std::string label;
        for (std::uint32_t i = 0; i < w->def->nControls; ++i) {
            const ControlDef& c = w->def->controls[i];
            if (c.kind != CTL_ENTRY) {
                label.clear();
                for (const char* p = c.text != nullptr ? c.text : ""; *p; ++p)
                    if (*p != '&') label += *p;
            }
            if (c.tip != nullptr) text += "\r\n\r\n" + label + "\r\n" + Paragraphs(c.tip);
        }
    }
    MessageBoxA(w != nullptr ? StateOf(w)->dialog : GetActiveWindow(), text.c_str(),
                caption.c_str(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
}

}  // namespace qvl::system_windows

#else

namespace qvl::system_windows {

bool Active() {
    return false;
}
bool Choose(bool on) {
    return !on;
}
void Open(Window*) {}
void Close(Window*) {}
void Display(Window*) {}
void Select(Window*, std::int32_t) {}
void NextEvent(Window*, std::int32_t* event, std::int32_t* control, std::int32_t* key) {
    *event = EVENT_CLOSEWINDOW;
    *control = *key = 0;
}
void ReadControls(Window*) {}
std::int32_t Choice(Window*, std::int32_t) {
    return 0;
}
void SetProperty(Window*, std::int32_t, std::int32_t, std::int32_t) {}
void SetText(Window*, std::int32_t, const char*) {}
std::int32_t FileDialog(const char*, char*, std::uint32_t, const char*, std::int32_t) {
    return 0;
}
void ShowMessage(const char*, const char*) {}
void ShowHelp(const char*) {}

}  // namespace qvl::system_windows

#endif
