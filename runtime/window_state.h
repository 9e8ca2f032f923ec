// What the runtime's window services keep per window, shared by the scripted services
// (window_services.cpp) and the system windows of the Windows target (system_windows.cpp).
//
// Thread-safety: a window is used by the thread that opened it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/runtime.h"

namespace qvl {

struct Window {
    const WindowDef* def = nullptr;
    std::vector<BoundVar> vars;
    bool open = false;
    bool closing = false;  // the close event was delivered; the loop ends next
    std::deque<std::pair<std::int32_t, std::int32_t>> posted;
    std::int32_t event = 0, control = 0, key = 0;
    std::map<std::pair<std::int32_t, std::int32_t>, std::string> props;
    std::map<std::int32_t, std::int32_t> choices;
    std::string scratch;
    void* system = nullptr;  // the system window's state while it is shown, else null
};

// The system windows of the Windows target (no-ops elsewhere, where Active() is false).
namespace system_windows {

bool Active();         // the program chose system windows
bool Choose(bool on);  // false when the target has none

void Open(Window* w);     // creates and shows the dialog from the description
void Close(Window* w);    // destroys it
void Display(Window* w);  // bound variables -> controls
void Select(Window* w, std::int32_t control);
// Waits for the user's next event: (event, control, key). Controls -> bound variables first.
void NextEvent(Window* w, std::int32_t* event, std::int32_t* control, std::int32_t* key);
void ReadControls(Window* w);                          // controls -> bound variables
std::int32_t Choice(Window* w, std::int32_t control);  // the list's selection from 1; 0 none
void SetProperty(Window* w, std::int32_t control, std::int32_t prop, std::int32_t value);
void SetText(Window* w, std::int32_t control, const char* text);
std::int32_t FileDialog(const char* title, char* fileName, std::uint32_t size, const char* filter,
                        std::int32_t flags);
void ShowMessage(const char* text, const char* caption);
void ShowHelp(const char* topic);  // the help of the shown window with that help topic

}  // namespace system_windows

}  // namespace qvl
