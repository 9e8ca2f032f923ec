// A robot that works the system windows of another thread as a user would: it waits for a
// window to appear, types into entries and presses keys and buttons with window messages, reads
// what the controls show, checks their places against the window's description, and takes
// screenshots. It never waits without a deadline; what goes wrong is collected as failures, and
// Abandon closes every window the other thread shows so that its call comes back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/runtime.h"

namespace qvl::test {

class Robot {
  public:
    explicit Robot(DWORD thread) : thread_(thread) {}

    // The thread's visible dialog with that caption (a message box when text is given: the
    // dialog that shows the text), or null after the deadline.
    HWND Wait(const char* caption, const char* text = nullptr);
    // The dialog item of control n (1000 + n); an unnumbered prompt by its text.
    static HWND Item(HWND dialog, int32_t number);
    static HWND Prompt(HWND dialog, const char* text);
    static std::string Text(HWND window);

    // Replaces the entry's text with what is typed, one character message at a time.
    void Type(HWND entry, const std::string& text);
    void Press(HWND target, UINT virtualKey);  // a key pressed on the control
    void Click(HWND button);                   // a mouse click in the middle of it
    void ClickListItem(HWND list, int index);
    // Waits until the window shows the text.
    bool WaitText(HWND window, const std::string& text);

    // Checks every control's position and size (dialog units mapped by the dialog itself),
    // visibility and text against the description: `hidden` controls are not shown, `moved`
    // ones sit `rise` units higher, the window is `shrink` units lower than described.
    void CheckLayout(HWND dialog, const WindowDef& def, const std::set<int32_t>& hidden = {},
                     const std::set<int32_t>& moved = {}, int rise = 0, int shrink = 0);
    // The tooltip texts of the dialog's controls, by control number.
    void CheckTips(HWND dialog, const WindowDef& def);

    // Saves the window as a PNG file.
    void Screenshot(HWND window, const std::string& path);

    void Fail(const std::string& what) { failures.push_back(what); }
    void Abandon();

    std::vector<std::string> failures;

  private:
    DWORD thread_;
};

}  // namespace qvl::test
