/*
 * Works out what the files of a recorded run hold after a power loss at a chosen event. One pass
 * gives each file its starting bytes; a second queues writes and truncations per file and applies
 * them in log order at that file's flush. What is still queued at the end is dropped, applied
 * whole or applied in part, as the caller chose.
 */
#include "tests/support/crash_images.h"

#include <algorithm>

namespace qvl::test {

using platform::IoEvent;

Image Replay(const std::vector<IoEvent>& log, size_t count, Keep keep, std::mt19937& rng) {
    // Every file starts as it was when the recording first saw it.
    Image image;
    // The whole log is searched, not just the first `count` events, so a file opened later is
    // still in the image.
    for (const IoEvent& e : log) {
        if (e.kind == IoEvent::Kind::kOpen && !image.count(e.path))
            image[e.path] = e.hasSnapshot ? e.data : std::vector<uint8_t>{};
    }
    std::map<std::string, std::vector<const IoEvent*>> pending;
    auto apply = [&](std::vector<uint8_t>& bytes, const IoEvent& e, bool torn) {
        if (e.kind == IoEvent::Kind::kTruncate) {
            bytes.resize(e.length);
            return;
        }
        // A torn write extends the file only as far as its kept sectors.
        for (size_t i = 0; i < e.data.size();) {
            const size_t at = e.offset + i;
            // Pieces end at sector boundaries of the file, not of the write: 600 bytes at offset
            // 500 split into 12, 512 and 76, each with its own draw when torn.
            const size_t sectorEnd = (at / kSector + 1) * kSector;
            const size_t n = std::min(e.data.size() - i, sectorEnd - at);
            if (!torn || (rng() & 1)) {
                if (bytes.size() < at + n) bytes.resize(at + n);
                std::copy_n(e.data.begin() + i, n, bytes.begin() + at);
            }
            i += n;
        }
    };
    for (size_t i = 0; i < count; ++i) {
        const IoEvent& e = log[i];
        switch (e.kind) {
            case IoEvent::Kind::kWrite:
            case IoEvent::Kind::kTruncate:
                pending[e.path].push_back(&e);
                break;
            case IoEvent::Kind::kFlush:
                for (const IoEvent* p : pending[e.path]) apply(image[e.path], *p, false);
                pending[e.path].clear();
                break;
            case IoEvent::Kind::kDelete:
                // A delete takes hold without a flush and leaves an empty file in the image.
                image[e.path].clear();
                pending[e.path].clear();
                break;
            default:
                break;
        }
    }
    for (auto& [path, events] : pending) {
        for (const IoEvent* p : events) {
            if (keep == Keep::kLost) continue;
            if (keep == Keep::kKept) {
                apply(image[path], *p, false);
            } else if (p->kind == IoEvent::Kind::kTruncate) {
                if (rng() & 1) apply(image[path], *p, false);
            } else {
                apply(image[path], *p, true);
            }
        }
    }
    return image;
}

}  // namespace qvl::test
