// Trace objects: one line per operation into a log file while logging is on. A line names
// the driver, the file, the key, the operation and its error and time; it never holds the
// owner text. Lines are appended with the file opened per line, so several processes may
// share a log.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "host/operation_catalogue.h"
#include "host/runtime.h"

namespace qvl {

class TraceFileImpl {
  public:
    std::mutex lock;
    std::string driver;
    std::string path;  // empty while not logging
    DynStr line;
    bool lineStarted = false;
};

namespace {

struct TraceRegistry {
    std::mutex lock;
    std::set<TraceFile*> live;
    std::string path;  // process-wide log, empty for none
};

TraceRegistry& Registry() {
    static TraceRegistry r;
    return r;
}

// Reads a text pointer the driver keeps in its control blocks (offsets are part of the
// interface: control block +0x00 file name, key control block +0x04 key name).
const char* TextAt(const void* base, std::uint32_t offset) {
    if (!base) return nullptr;
    const char* text;
    std::memcpy(&text, static_cast<const char*>(base) + offset, sizeof text);
    return text;
}

void AppendLine(const std::string& path, const char* text, std::uint32_t len) {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::fwrite(text, 1, len, f);
    std::fputc('\n', f);
    std::fclose(f);
}

void Stamp(DynStr& out) {
    std::time_t now = std::time(nullptr);
    char buf[32];
    std::tm tmv{};
#if defined(_WIN32)
    localtime_s(&tmv, &now);
#else
    localtime_r(&now, &tmv);
#endif
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    out.cat(buf);
}

}  // namespace

TraceFile::TraceFile(const char* driverName, Drv_FCB*)
    : logging(0), options{0, 0}, refs_(0), impl_(new TraceFileImpl) {
    impl_->driver = driverName ? driverName : "";
    TraceRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.live.insert(this);
    if (!r.path.empty()) {
        impl_->path = r.path;
        logging = 1;
    }
}

TraceFile::~TraceFile() {
    {
        TraceRegistry& r = Registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.live.erase(this);
    }
    delete impl_;
}

void TraceFile::AddRef() {
    __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
}

void TraceFile::Release() {
    if (__atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST) < 0) delete this;
}

void TraceFile::StartLogging(const char* path) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (!path || !*path) {
        impl_->path.clear();
        logging = 0;
        return;
    }
    impl_->path = path;
    logging = 1;
}

void TraceFile::StopLogging() {
    StartLogging(nullptr);
}

const char* TraceFile::Logging() const {
    return logging && !impl_->path.empty() ? impl_->path.c_str() : nullptr;
}

std::int32_t TraceFile::StartTiming(const char*) {
    // The token is the clock plus one, so that a start at clock 0 is still a token.
    return logging ? Orv_clock() + 1 : 0;
}

void TraceFile::WriteOp(Drv_FCB* fcb, Drv_KCB* kcb, std::int32_t op, std::int32_t error,
                        std::int32_t token) {
    if (!logging) return;
    DynStr text;
    Stamp(text);
    text.cat(" ");
    text.cat(impl_->driver.c_str());
    const char* name = TextAt(fcb, 0x00);
    text.cat(" file=");
    text.cat(name ? name : "");
    if (const char* key = TextAt(kcb, 0x04)) {
        text.cat(" key=");
        text.cat(key);
    }
    char opText[64];
    const char* opName =
        op >= 0 && op < kOperationCount && kCatalogue[op].name ? kCatalogue[op].name : "OP_?";
    std::snprintf(opText, sizeof opText, " %s(0x%02lX) error=", opName,
                  static_cast<unsigned long>(op));
    text.cat(opText);
    text.cat(error);
    if (token) {
        text.cat(" time=");
        text.cat((Orv_clock() + 1 - token) * 10);
        text.cat("ms");
    }
    std::lock_guard<std::mutex> g(impl_->lock);
    if (!impl_->path.empty()) AppendLine(impl_->path, text.str(), text.len());
}

void TraceFile::Message(const char* text, std::int32_t wholeLine) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (!logging || impl_->path.empty()) return;
    if (wholeLine) {
        DynStr one;
        Stamp(one);
        one.cat(" ");
        one.cat(impl_->driver.c_str());
        one.cat(" ");
        one.cat(text);
        AppendLine(impl_->path, one.str(), one.len());
        return;
    }
    if (!text) {
        if (impl_->lineStarted) AppendLine(impl_->path, impl_->line.str(), impl_->line.len());
        impl_->line.clear();
        impl_->lineStarted = false;
        return;
    }
    if (!impl_->lineStarted) {
        impl_->line.clear();
        Stamp(impl_->line);
        impl_->line.cat(" ");
        impl_->line.cat(impl_->driver.c_str());
        impl_->line.cat(" ");
        impl_->lineStarted = true;
    }
    impl_->line.cat(text);
}

bool TraceFile::NeedsStartLine() const {
    return !impl_->lineStarted;
}

void TraceFile::StartLine() {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->lineStarted) return;
    impl_->line.clear();
    Stamp(impl_->line);
    impl_->line.cat(" ");
    impl_->line.cat(impl_->driver.c_str());
    impl_->line.cat(" ");
    impl_->lineStarted = true;
}

DynStr& TraceFile::Line() {
    return impl_->line;
}

extern "C" void Orv_SetTraceLog(const char* path) {
    TraceRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.path = path ? path : "";
    for (TraceFile* t : r.live) t->StartLogging(r.path.c_str());
}

}  // namespace qvl
