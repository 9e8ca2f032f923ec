/*
 * Turns a failed check into a host report followed by a thrown CorruptionError. The calling
 * thread's context steers the report: hostFile decides whether there is message text, armed
 * decides which port call carries it.
 */
#include "engine/corruption.h"

#include <cstdio>
#include <cstring>

#include "engine/host_ports.h"

namespace qvl {

namespace {

constexpr const char kDefaultMessage[] = "Possible data corruption in file";
constexpr const char kFallbackText[] = "Quorvel File Driver Error";

}  // namespace

CorruptionContext& CurrentCorruptionContext() {
    // A thread starts unarmed with a null hostFile, so a raise before these are set reports just "
    // (256)", say, through RuntimeError.
    thread_local CorruptionContext context;
    return context;
}

void BuildCorruptionMessage(const char* hostFile, char* out) {
    out[0] = '\0';
    if (hostFile == nullptr) return;
    const char* text = CorruptionPort().CorruptionMessage();
    if (text == nullptr) text = kDefaultMessage;
    size_t n = std::strlen(text);
    // Cutting at 219 bytes keeps the terminator within the caller's 220-byte buffer.
    if (n > kCorruptionMessageMax) n = kCorruptionMessageMax;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void RaiseCorruption(uint32_t site) {
    const CorruptionContext& context = CurrentCorruptionContext();
    char message[kCorruptionMessageMax + 1];
    BuildCorruptionMessage(context.hostFile, message);

    char code[16];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(site));

    if (context.armed) {
        // The message is empty when hostFile is null or the host's own text is empty.
        CorruptionPort().FileError(message[0] != '\0' ? message : kFallbackText, code);
    } else {
        // At most 219 message bytes, 10 digits, 3 for space and brackets and the terminator: 233
        // of 239.
        char text[kCorruptionMessageMax + sizeof code + 4];
        std::snprintf(text, sizeof text, "%s (%s)", message, code);
        CorruptionPort().RuntimeError(text);
    }
    // Unarmed, the host's report may return; the failed operation is still
    // abandoned here rather than continuing past a broken check.
    throw CorruptionError{site};
}

void RaiseCorruption(Site site) {
    RaiseCorruption(SiteCode(site));
}

}  // namespace qvl
