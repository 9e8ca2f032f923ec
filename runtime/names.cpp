// File and name services of the runtime, the clock, and temporary file names.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "host/runtime.h"

#if defined(_WIN32)
#include <process.h>
#define QVL_GETPID _getpid
#else
#include <unistd.h>
#define QVL_GETPID getpid
#endif

namespace qvl {
namespace {

namespace fs = std::filesystem;

// Returned when the source of a copy is missing and when Orv_remove fails for whatever reason.
constexpr std::int32_t kErrNotFound = 2;
// Stands for every failed copy or rename; the system's own error is not passed on.
constexpr std::int32_t kErrAccess = 5;
// Returned for null or blank names and for results that do not fit in kMaxPath bytes.
constexpr std::int32_t kErrBadName = 45;

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

// Copies at most kMaxPath - 1 bytes; false when the text does not fit.
bool Put(char* out, const std::string& s) {
    // The size must leave room for the terminating zero. A null out is accepted and then just the
    // length is checked.
    if (s.size() >= kMaxPath) return false;
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

std::chrono::steady_clock::time_point Start() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}
// Taken at load so that the clock starts near zero.
const auto kStartTouch = Start();

}  // namespace

extern "C" {

// Trims blanks, requires a file part and adds defaultExt when that part has no dot. The extension
// is appended as given, so it must bring its own dot. out is emptied before name is read, so the
// two must be different buffers.
std::int32_t drv_ChkName(const char* name, char* out, const char* defaultExt, std::int32_t) {
    if (out) out[0] = '\0';
    if (!name) return kErrBadName;
    std::string s(name);
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return kErrBadName;
    std::size_t e = s.find_last_not_of(" \t");
    s = s.substr(b, e - b + 1);
    std::size_t base = 0;
    // base ends up after the last separator or colon, so a dot in a directory name does not count:
    // "a.b/file" still gets the default extension.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (IsSep(s[i]) || s[i] == ':') base = i + 1;
    if (base == s.size()) return kErrBadName;  // a directory, not a file
    if (s.find('.', base) == std::string::npos && defaultExt && *defaultExt) s += defaultExt;
    return Put(out, s) ? 0 : kErrBadName;
}

const char* drv_GetTypeName(std::int32_t type) {
    const TypeCodeInfo* t =
        type >= 0 && type <= 0xFF ? FindTypeCode(static_cast<std::uint8_t>(type)) : nullptr;
    return t != nullptr ? t->name : "";
}

std::int32_t drv_PathIsDirectory(const char* path) {
    if (!path || !*path) return 0;
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec) ? 1 : 0;
}

std::int32_t drv_CopyOrRenameFile(const char* source, const char* target, std::int32_t move) {
    if (!source || !target || !*source || !*target) return kErrBadName;
    std::error_code ec;
    fs::path from(source), to(target);
    if (!fs::exists(from, ec)) return kErrNotFound;
    // With a directory as target the source's file name is kept: "in/a.dat" to "out" becomes
    // "out/a.dat".
    if (fs::is_directory(to, ec)) to /= from.filename();
    if (move)
        fs::rename(from, to, ec);
    else
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? kErrAccess : 0;
}

// Splits "C:\data\a.b.txt" into "C:", "\data\", "a.b" and ".txt"; joined again, the parts give the
// path back. A part whose pointer is null is not stored.
std::int32_t WslUtil_ParseFileName(const char* path, char* drive, char* dir, char* name,
                                   char* ext) {
    std::string p = path ? path : "";
    std::size_t pos = 0;
    std::string d;
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        d = p.substr(0, 2);
        pos = 2;
    }
    std::size_t lastSep = std::string::npos;
    for (std::size_t i = pos; i < p.size(); ++i)
        if (IsSep(p[i])) lastSep = i;
    std::string directory = lastSep == std::string::npos ? "" : p.substr(pos, lastSep + 1 - pos);
    std::string file = p.substr(lastSep == std::string::npos ? pos : lastSep + 1);
    std::size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : file.substr(dot);
    // The single & makes all four Put calls run, so one part that is too long does not keep the
    // others from being stored.
    bool ok = Put(drive, d) & Put(dir, directory) & Put(name, base) & Put(ext, extension);
    return ok ? 0 : kErrBadName;
}

// Hundredths of a second since load: 1234 ms gives 123. The steady clock keeps changes of the
// system time out of it.
std::int32_t Orv_clock() {
    auto elapsed = std::chrono::steady_clock::now() - Start();
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10);
}

// Wall-clock seconds since the system clock's epoch, unlike Orv_clock.
std::int32_t Orv_time() {
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

void Orv_DELAY(std::int32_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// out must hold kMaxPath bytes and is also the return value. The process id separates processes,
// and the atomic counter separates threads and successive calls.
char* Orv_tmpnam(char* out) {
    static std::atomic<std::uint32_t> counter{0};
    if (!out) return nullptr;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return nullptr;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Two 64-bit values in hex take at most 32 characters and the fixed text 8, so 48 bytes
        // suffice.
        char leaf[48];
        std::snprintf(leaf, sizeof leaf, "qvl%lx_%lx.tmp", static_cast<unsigned long>(QVL_GETPID()),
                      static_cast<unsigned long>(counter.fetch_add(1)));
        fs::path candidate = dir / leaf;
        if (!fs::exists(candidate, ec) && Put(out, candidate.string())) return out;
    }
    return nullptr;
}

std::int32_t Orv_remove(const char* path) {
    if (!path) return kErrBadName;
    return std::remove(path) == 0 ? 0 : kErrNotFound;
}

}  // extern "C"

}  // namespace qvl
