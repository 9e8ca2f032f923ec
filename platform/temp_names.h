// The names of the platform's temporary files, shared by both implementations:
// "qvl-PID-RANDOM.tmp", the number of the process that made the file in decimal and 24
// random hexadecimal digits. The process number lets a later process recognise the files of a
// process that ended without removing them (a crash during a key build), and remove them
// without touching a file whose process still runs.
//
// Thread-safety: FirstUseOf is safe from several threads; the others are pure functions.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace qvl::platform {

inline std::string TempFileName(uint32_t pid, const std::string& random) {
    return "qvl-" + std::to_string(pid) + "-" + random + ".tmp";
}

// True for a name TempFileName makes; *pid receives its process number.
inline bool ParseTempFileName(const char* name, uint32_t* pid) {
    if (name[0] != 'q' || name[1] != 'v' || name[2] != 'l' || name[3] != '-') return false;
    const char* p = name + 4;
    uint64_t n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > 0xFFFFFFFFu) return false;
    }
    if (digits == 0 || *p++ != '-') return false;
    int hex = 0;
    for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p) ++hex;
    if (hex != 24 || std::string(p) != ".tmp") return false;
    *pid = static_cast<uint32_t>(n);
    return true;
}

// True the first time this process asks about the directory: the orphans of ended processes
// are looked for once per directory and process, before its first temporary file.
inline bool FirstUseOf(const std::string& dir) {
    static std::mutex mutex;
    static std::set<std::string>* seen = new std::set<std::string>;  // never destroyed
    const std::lock_guard<std::mutex> hold(mutex);
    return seen->insert(dir).second;
}

}  // namespace qvl::platform
