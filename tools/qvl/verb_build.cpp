// qvl build and qvl pack: the verbs that write. They go through the driver as a program does:
// the table is opened read/write denying writes to others (so the file is taken in writer mode
// under the sharing protocol, after the readers of the moment), the build runs with progress
// events, and Ctrl-C cancels it through the build's own cancel path, which leaves the key as
// it was before the cancelled pass.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/terminal.h"

namespace qvl::tool {

namespace {

// Set by the signal handler and read by the event handler. A volatile sig_atomic_t is a type that
// a signal handler may write without undefined behaviour.
volatile std::sig_atomic_t gInterrupted = 0;

// Only sets the flag, because little else is allowed inside a signal handler. The build stops at
// its next event, when OnEvent returns the flag.
extern "C" void OnInterrupt(int) {
    gInterrupted = 1;
}

// Ctrl-C asks the running build to stop for the time this object lives.
class InterruptGuard {
  public:
    InterruptGuard() { previous_ = std::signal(SIGINT, OnInterrupt); }
    ~InterruptGuard() { std::signal(SIGINT, previous_); }
    // A copy would put the previous handler back twice, the first time while the other object
    // still counts on OnInterrupt.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    void (*previous_)(int);
};

// State that RunWrite fills, RunWithEvents times and OnEvent receives through its untyped context
// pointer. It must outlive the installed event handler.
struct Progress {
    Drv_FCB* fcb = nullptr;
    bool bar = false;
    uint64_t started = 0;
    bool drawn = false;
};

// A steady clock, so a change of the system time during a build cannot upset the estimate. Only
// differences between two readings have a meaning.
uint64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Draws the bar for progress events when one is wanted, and answers each event with whether to go
// on: 1 asks the build to cancel, 0 lets it continue. The context must be the Progress given to
// Orv_SetEventHandler.
int32_t OnEvent(int32_t event, int32_t, void* context) {
    Progress& p = *static_cast<Progress*>(context);
    if (event == kEventBuildProgress && p.bar && p.fcb != nullptr) {
        // Capped at 100 so that neither the filled part nor the blank part of the bar gets a
        // negative or oversized width.
        const unsigned percent = p.fcb->progressPercent > 100 ? 100 : p.fcb->progressPercent;
        const double seconds = double(NowMs() - p.started) / 1000.0;
        char left[32] = "";
        // Time left assumes a steady pace: 10 s spent at 25 % gives 10 * 75 / 25 = 30 s. Zero
        // percent would divide by zero, and the first half second is too short to judge the pace
        // by.
        if (percent > 0 && seconds > 0.5)
            std::snprintf(left, sizeof left, ", %.0f s left", seconds * (100 - percent) / percent);
        const int width = 30;
        // Integer division rounds down: 45 % fills 45 * 30 / 100 = 13 places and leaves 17 blanks.
        const int full = int(percent) * width / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3u %%%s   ", full, "##############################",
                     width - full, "", percent, left);
        // Tells RunWithEvents that there is a line on the terminal to erase.
        p.drawn = true;
    }
    return gInterrupted ? 1 : 0;
}

// The number goes on the stack before the value, and the call takes both from there. The driver's
// error code is the result.
int32_t SetProperty(orv::Declaration& d, const char* number, const char* value) {
    Orv_PushCString(number);
    Orv_PushCString(value);
    orv::Call(d, OP_SET_PROPERTY, {0});
    return Orv_ERRORCODE();
}

// Runs a build the deferred way, so that it reports progress and can be cancelled.
int32_t RunWithEvents(orv::Declaration& d, int32_t op, KeyDecl* key, Progress& progress) {
    // Set before the operation is called, since it decides how that call runs the build.
    SetProperty(d, "29446", "100");
    progress.started = NowMs();
    Orv_SetEventHandler(&OnEvent, &progress);
    if (key != nullptr)
        orv::Call(d, op, {orv::Slot(key)});
    else
        orv::Call(d, op, {});
    int32_t e = Orv_ERRORCODE();
    // When the first call succeeds and has posted a message, the work is still to be done:
    // OP_RUN_DEFERRED does it, and its error code replaces the first. Without a message, or after
    // an error, the first code stands.
    PostedMessage m{};
    if (e == 0 && Orv_TakePostedMessage(&m) == 1) {
        orv::Call(d, OP_RUN_DEFERRED, {});
        e = Orv_ERRORCODE();
    }
    // Removed before returning, because the handler holds a pointer to the caller's Progress.
    Orv_SetEventHandler(nullptr, nullptr);
    if (progress.drawn) std::fputs("\r\033[K", stderr);
    return e;
}

// The wording follows "operand: " in a complaint. Codes without a text of their own are shown by
// number.
std::string Describe(int32_t e) {
    switch (e) {
        case err::kDuplicateKey:
            return "records duplicate a unique key (40): they are left out of the key, which a "
                   "later build completes once the duplicates are gone";
        case err::kBuildCancelled:
            return "cancelled (93): the key keeps what it had before; a later build finishes it";
        case err::kAccessDenied:
            return "the file cannot be written (5)";
        case err::kFileNotFound:
            return "no such table (2)";
        case err::kCorrupt:
            return "possible data corruption in the file (90); qvl check shows what is damaged";
        default:
            return "failed with error " + std::to_string(e);
    }
}

// Compares without regard to case. The prefix may be left out but not be wrong: "ORD:KEY_ID" does
// not match "CUS:KEY_ID". A key without a name matches nothing.
bool SameName(const char* a, const std::string& b) {
    if (a == nullptr) return false;
    std::string x = a, y = b;
    for (char& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A key may be named with or without its prefix ("CUS:KEY_ID" or "KEY_ID").
    const size_t colon = x.find(':');
    return x == y || (colon != std::string::npos && x.substr(colon + 1) == y);
}

// Both verbs share this path and differ in the usage text, the operation and the size line after a
// pack. An operand or driver that cannot be opened gives kExitUnreadable; a missing table or key,
// or a failed operation, gives kExitFailed.
int RunWrite(const Args& args, bool pack) {
    const char* usage = pack ? "pack takes one FILE\\!TABLE (qvl pack --help)"
                             : "build takes one FILE\\!TABLE (qvl build --help)";
    Operand op;
    const OpenStatus opened = OpenOperand(args, usage, &op, "UNNAMED");
    if (opened == OpenStatus::kEmpty) {
        Complain(op.target.file + ": no table " + op.target.table + " (an empty file)");
        return kExitFailed;
    }
    if (opened != OpenStatus::kOpen) return kExitUnreadable;
    op.snapshot.reset();  // the driver opens the file itself

    // The driver beside the program, or in the library directory of an installation.
    std::string why;
    auto driver = orv::Driver::Load(nullptr, &why);
    if (!driver) {
        const std::string installed =
            orv::ProgramDirectory() + "../lib/" + orv::Driver::DefaultFileName();
        driver = orv::Driver::Load(installed.c_str(), &why);
    }
    if (!driver) {
        Complain("cannot load the driver: " + why);
        return kExitUnreadable;
    }
    driver->Install();
    const std::string name = op.target.file + "\\!" + op.target.table;
    auto d = orv::FileBuilder(name.c_str()).Build();
    if (!op.owner.empty()) d->SetOwner(op.owner.c_str());
    orv::Call(*d, OP_OPEN, {0x22});
    if (const int32_t e = Orv_ERRORCODE()) {
        Complain(op.target.operand + ": " + Describe(e));
        return kExitFailed;
    }
    Drv_FCB* fcb = d->decl()->fcb;
    // Operations take a KeyDecl, but this program declares no keys of its own, so this one carries
    // just the control block found by name in the opened table.
    KeyDecl shim{};
    Drv_KCB* key = nullptr;
    if (!args.key.empty()) {
        // The first match wins if two keys differ only in their prefix.
        for (uint32_t i = 0; i < fcb->nKeys && key == nullptr; ++i)
            if (SameName(fcb->keys[i].name, args.key)) key = &fcb->keys[i];
        if (key == nullptr) {
            orv::Call(*d, OP_CLOSE, {});
            Complain(op.target.operand + ": no key " + args.key + " (qvl schema lists the keys)");
            return kExitFailed;
        }
        shim.kcb = key;
    }
    if (args.full) SetProperty(*d, "29232", "1");
    std::error_code ec;
    // Read before the operation so that a pack can show the change in size. The error_code form
    // does not throw.
    const auto sizeBefore = std::filesystem::file_size(op.target.file, ec);

    Progress progress;
    progress.fcb = fcb;
    progress.bar = StderrIsTerminal();
    int32_t e = 0;
    {
        // The guard covers the run alone; closing and reporting happen under the previous handler
        // again.
        const InterruptGuard guard;
        // A flag left at 1 would cancel the run at its first event.
        gInterrupted = 0;
        e = RunWithEvents(*d,
                          pack             ? OP_PACK
                          : key != nullptr ? OP_BUILD_KEY
                                           : OP_BUILD_ALL,
                          key != nullptr ? &shim : nullptr, progress);
    }
    std::string done;
    // Duplicates do not stop the run from being reported as done; the complaint about them follows
    // at the end.
    if (e == 0 || e == err::kDuplicateKey) {
        if (key != nullptr) {
            done = "key " + std::string(key->name != nullptr ? key->name : args.key) + " built";
        } else {
            uint32_t built = 0;
            // Keys flagged as KCB_INDEX or KCB_RUNTIME_COMPONENTS are left out of the count.
            for (uint32_t i = 0; i < fcb->nKeys; ++i)
                if ((fcb->keys[i].flags & (KCB_INDEX | KCB_RUNTIME_COMPONENTS)) == 0) ++built;
            done = std::to_string(built) + (built == 1 ? " key" : " keys") + " built";
        }
        // The record count is asked of the driver, so it has to come before the close.
        done += ", " + std::to_string(orv::Call(*d, OP_RECORDS, {})) + " records";
    }
    orv::Call(*d, OP_CLOSE, {});
    // An error from the close counts only if nothing failed earlier, so the first cause is the one
    // reported.
    if (const int32_t closed = Orv_ERRORCODE(); e == 0) e = closed;
    if (e != 0 && e != err::kDuplicateKey) {
        Complain(op.target.operand + ": " + Describe(e));
        return kExitFailed;
    }
    Outf("%s: %s%s\n", op.target.operand.c_str(), pack ? "packed, " : "", done.c_str());
    if (pack) {
        const auto sizeAfter = std::filesystem::file_size(op.target.file, ec);
        Outf("%s: %llu -> %llu bytes\n", op.target.file.c_str(),
             static_cast<unsigned long long>(sizeBefore),
             static_cast<unsigned long long>(sizeAfter));
    }
    // The result line has been written by now, but the exit code still tells a script that the key
    // is short of records.
    if (e == err::kDuplicateKey) {
        Complain(op.target.operand + ": " + Describe(e));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int RunBuild(const Args& args) {
    return RunWrite(args, false);
}

int RunPack(const Args& args) {
    return RunWrite(args, true);
}

}  // namespace qvl::tool
