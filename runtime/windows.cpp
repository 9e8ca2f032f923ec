// Windows and events of the stand-in: there is no real window. Wsl_GetActiveWindow gives a
// fixed handle, posted messages wait in a queue that a program reads with
// Orv_TakePostedMessage (a program that finds kMsgRunDeferred there calls the driver's
// operation 0x54 on the declaration in lParam), and runtime events go to an installed handler.
// Also home of the remote-driver function pointers, null until a program sets them.
#include <deque>
#include <mutex>

#include "host/runtime.h"

namespace qvl {
namespace {

struct Windows {
    std::mutex lock;
    std::deque<PostedMessage> queue;
    EventHandler handler = nullptr;
    void* context = nullptr;
};

Windows& W() {
    static Windows w;
    return w;
}

int gWindowTag;  // its address is the active window's handle

}  // namespace

extern "C" {

FindRemoteDriverFn FindRemoteDriver = nullptr;
FindRemoteFileFn FindRemoteFile = nullptr;
CallRemoteFileFn CallRemoteFile = nullptr;
DestroyRemoteFileFn DestroyRemoteFile = nullptr;

void* Wsl_GetActiveWindow() {
    return &gWindowTag;
}

std::int32_t Wsl_PostMessage(void* window, std::uint32_t message, std::uint32_t wParam,
                             std::intptr_t lParam) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.queue.push_back(PostedMessage{window, message, wParam, lParam});
    return 1;
}

std::int32_t Orv_TakePostedMessage(PostedMessage* out) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.queue.empty()) return 0;
    if (out) *out = w.queue.front();
    w.queue.pop_front();
    return 1;
}

std::int32_t Wsl_DoEvent(std::int32_t event, std::int32_t arg) {
    EventHandler handler;
    void* context;
    {
        Windows& w = W();
        std::lock_guard<std::mutex> g(w.lock);
        handler = w.handler;
        context = w.context;
    }
    // Called outside the lock: a handler may call back into the driver.
    return handler ? handler(event, arg, context) : 0;
}

void Orv_SetEventHandler(EventHandler handler, void* context) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.handler = handler;
    w.context = context;
}

}  // extern "C"

}  // namespace qvl
