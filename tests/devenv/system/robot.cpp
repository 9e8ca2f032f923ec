/*
 * Operates and inspects the dialogs of one thread through window messages. Wait polls until a
 * dialog appears, the input methods then post keys and clicks to its controls, and the Check
 * methods compare what is on screen with a WindowDef. Input is posted, so it returns before the
 * dialog has reacted; a caller needs Wait or WaitText to see the effect. Mismatches and timeouts
 * are reported through Fail and the run goes on.
 */
#include "tests/devenv/system/robot.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/devenv/system/png_writer.h"

namespace qvl::test {
namespace {

// Applies to each Wait and each WaitText anew, not to a whole test.
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr auto kStep = std::chrono::milliseconds(25);

// Carries the criteria into FindDialog and the match back out. A non-null text decides alone; the
// caption is compared only when text is null.
struct Search {
    const char* caption;
    const char* text;
    HWND found;
};

// Looks at direct children only and accepts a part of their text.
bool HasText(HWND dialog, const char* text) {
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if (Robot::Text(c).find(text) != std::string::npos) return true;
    return false;
}

// Considers visible windows of the standard dialog class "#32770". Returning FALSE stops the
// enumeration, so the first match wins.
BOOL CALLBACK FindDialog(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<Search*>(p);
    char cls[64] = {};
    GetClassNameA(w, cls, sizeof cls);
    if (std::string(cls) != "#32770" || !IsWindowVisible(w)) return TRUE;
    if (s->text != nullptr ? HasText(w, s->text) : Robot::Text(w) == s->caption) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// Posted, so a window that is slow to close does not hold up the enumeration.
BOOL CALLBACK CloseOne(HWND w, LPARAM) {
    if (IsWindowVisible(w)) PostMessageA(w, WM_CLOSE, 0, 0);
    return TRUE;
}

bool Near(long a, long b) {
    return std::labs(a - b) <= 1;  // the dialog rounds the two corners separately
}

}  // namespace

// Enumerates afresh at each step, since the dialog may not exist yet. After the deadline it
// reports a failure and returns null, which the caller must expect.
HWND Robot::Wait(const char* caption, const char* text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        Search s{caption, text, nullptr};
        EnumThreadWindows(thread_, &FindDialog, reinterpret_cast<LPARAM>(&s));
        if (s.found != nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it paint
            return s.found;
        }
        std::this_thread::sleep_for(kStep);
    }
    Fail(std::string("no window ") + (text ? text : caption));
    return nullptr;
}

// Control numbers map to dialog ids from 1000 up: control 4 has id 1004.
HWND Robot::Item(HWND dialog, int32_t number) {
    return GetDlgItem(dialog, 1000 + number);
}

// Finds a control without a number of its own: such controls share the id 0xFFFF, so only the
// exact text tells them apart. The first of two equal texts is returned.
HWND Robot::Prompt(HWND dialog, const char* text) {
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        if (GetDlgCtrlID(c) == 0xFFFF && Text(c) == text) return c;
    return nullptr;
}

std::string Robot::Text(HWND window) {
    // Starts zeroed, so a window that does not answer reads as empty. Longer text is cut to 1023
    // characters.
    char text[1024] = {};
    // Across threads WM_GETTEXT is answered by the window's own thread.
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
}

bool Robot::WaitText(HWND window, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        if (Text(window) == text) return true;
        std::this_thread::sleep_for(kStep);
    }
    Fail("window shows '" + Text(window) + "', not '" + text + "'");
    return false;
}

void Robot::Type(HWND entry, const std::string& text) {
    // Selects the whole content, so that the first character typed replaces it.
    SendMessageTimeoutA(entry, EM_SETSEL, 0, -1, SMTO_ABORTIFHUNG, 5000, nullptr);
    // The cast keeps characters above 0x7F from being sign-extended into a wrong character code.
    for (char c : text) PostMessageA(entry, WM_CHAR, static_cast<unsigned char>(c), 1);
    // The characters are still queued at this point; waiting keeps the next step from acting on
    // half-typed text.
    WaitText(entry, text);
}

void Robot::Press(HWND target, UINT virtualKey) {
    // The key's scan code belongs in bits 16 to 23 of lParam, above a repeat count of 1; the
    // release also sets bits 30 and 31. Enter with scan code 0x1C gives 0x001C0001 down and
    // 0xC01C0001 up.
    const UINT scan = MapVirtualKeyA(virtualKey, 0);
    PostMessageA(target, WM_KEYDOWN, virtualKey, 1 | (scan << 16));
    PostMessageA(target, WM_KEYUP, virtualKey, 1 | (scan << 16) | 0xC0000000u);
}

// Clicks the middle of the button. A client rectangle starts at 0,0, so right and bottom are its
// width and height.
void Robot::Click(HWND button) {
    RECT r;
    GetClientRect(button, &r);
    const LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
    PostMessageA(button, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(button, WM_LBUTTONUP, 0, at);
}

// The index counts from 0. The item's rectangle is in the list's client coordinates, as the mouse
// messages need.
void Robot::ClickListItem(HWND list, int index) {
    RECT r = {};
    SendMessageTimeoutA(list, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&r), SMTO_ABORTIFHUNG,
                        5000, nullptr);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    PostMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(list, WM_LBUTTONUP, 0, at);
}

// Compares size, font and controls with the description, reporting each mismatch and carrying on.
// The sets hold control numbers: those in hidden must be invisible, those in moved sit higher by
// rise. Both rise and shrink are in dialog units, as they are subtracted before MapDialogRect
// turns the rectangles into pixels.
void Robot::CheckLayout(HWND dialog, const WindowDef& def, const std::set<int32_t>& hidden,
                        const std::set<int32_t>& moved, int rise, int shrink) {
    const std::string window = def.name;
    RECT size = {0, 0, def.w, def.h - shrink};
    MapDialogRect(dialog, &size);
    RECT client;
    GetClientRect(dialog, &client);
    if (!Near(client.right, size.right) || !Near(client.bottom, size.bottom))
        Fail(window + ": client " + std::to_string(client.right) + "x" +
             std::to_string(client.bottom) + ", described " + std::to_string(size.right) + "x" +
             std::to_string(size.bottom));
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    LOGFONTA lf = {};
    if (font == nullptr || GetObjectA(font, sizeof lf, &lf) == 0 ||
        std::string(lf.lfFaceName) != (def.fontName ? def.fontName : ""))
        Fail(window + ": font '" + lf.lfFaceName + "'");
    for (uint32_t i = 0; i < def.nControls; ++i) {
        const ControlDef& c = def.controls[i];
        const std::string name =
            window + " control " + std::to_string(c.number) + " " + (c.text ? c.text : "");
        HWND item = c.number != 0 ? Item(dialog, c.number) : Prompt(dialog, c.text);
        if (item == nullptr) {
            Fail(name + ": missing");
            continue;
        }
        const bool shown = IsWindowVisible(item) != FALSE;
        // Equal values mean a mismatch: a visible control listed as hidden, or an invisible one
        // that is not listed.
        if (shown == (hidden.count(c.number) != 0)) Fail(name + (shown ? ": shown" : ": hidden"));
        const int y = c.y - (moved.count(c.number) ? rise : 0);
        RECT want = {c.x, y, c.x + c.w, y + c.h};
        MapDialogRect(dialog, &want);
        RECT got;
        GetWindowRect(item, &got);
        // From screen to dialog coordinates; the rectangle is converted as two points.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&got), 2);
        bool ok = Near(got.left, want.left) && Near(got.top, want.top);
        // A width or height of 0 in the description leaves that edge unchecked.
        if (c.w != 0) ok = ok && Near(got.right, want.right);
        if (c.h != 0) ok = ok && Near(got.bottom, want.bottom);
        if (!ok)
            Fail(name + ": at " + std::to_string(got.left) + "," + std::to_string(got.top) + " " +
                 std::to_string(got.right - got.left) + "x" + std::to_string(got.bottom - got.top) +
                 ", described " + std::to_string(want.left) + "," + std::to_string(want.top) + " " +
                 std::to_string(want.right - want.left) + "x" +
                 std::to_string(want.bottom - want.top));
        if ((c.kind == CTL_BUTTON || c.kind == CTL_CHECK) && Text(item) != c.text)
            Fail(name + ": text '" + Text(item) + "'");
    }
}

void Robot::CheckTips(HWND dialog, const WindowDef& def) {
    HWND tooltip = nullptr;
    // Tooltips are top-level windows, so the dialog's own one is recognised by its owner.
    for (HWND w = FindWindowExA(nullptr, nullptr, TOOLTIPS_CLASSA, nullptr); w != nullptr;
         w = FindWindowExA(nullptr, w, TOOLTIPS_CLASSA, nullptr))
        if (GetWindow(w, GW_OWNER) == dialog) tooltip = w;
    if (tooltip == nullptr) {
        Fail(std::string(def.name) + ": no tooltips");
        return;
    }
    for (uint32_t i = 0; i < def.nControls; ++i) {
        const ControlDef& c = def.controls[i];
        if (c.tip == nullptr) continue;
        char text[1024] = {};
        TTTOOLINFOA ti = {};
        // The structure's size without its later fields, which older common controls accept too.
        ti.cbSize = TTTOOLINFOA_V1_SIZE;
        ti.hwnd = dialog;
        // A tool is looked up by the dialog together with the control's window handle.
        ti.uId = reinterpret_cast<UINT_PTR>(Item(dialog, c.number));
        ti.lpszText = text;
        SendMessageA(tooltip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&ti));
        // The tooltip lets only its first 79 characters be read back.
        const std::string tip = c.tip;
        const std::string got = text;
        // What was read must begin the tip and reach its end or 79 characters: a tip of 120 passes
        // with 79 read back, one of 40 only with all 40.
        if (got.empty() || tip.compare(0, got.size(), got) != 0 ||
            got.size() < std::min<std::size_t>(tip.size(), 79))
            Fail(std::string(def.name) + " control " + std::to_string(c.number) + ": tip '" + text +
                 "'");
    }
}

// Copies the pixels from the screen, so whatever covers the window is in the picture as well.
void Robot::Screenshot(HWND window, const std::string& path) {
    RECT r;
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context.
    SelectObject(memory, old);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows top down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Four bytes per pixel, so rows need no padding.
    std::vector<uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), bgra.data(), &bi, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(w) * h * 3);
    // The bitmap stores blue, green, red and an unused byte; the PNG takes red, green, blue.
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        rgb.insert(rgb.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
    if (!WritePng(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h), rgb))
        Fail("screenshot " + path + " not written");
}

// Asks the thread's visible top-level windows to close and returns without waiting for them.
void Robot::Abandon() {
    EnumThreadWindows(thread_, &CloseOne, 0);
}

}  // namespace qvl::test
