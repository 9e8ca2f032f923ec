// Disk images a power loss could leave, replayed from the recording of a fault platform
// (platform/fault_platform.h): every write up to the last flush of its file is on the disk; of
// the writes after it, none, all, or a random subset of their 512-byte sectors.
//
// Thread-safety: functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/fault_platform.h"

namespace qvl::test {

using Image = std::map<std::string, std::vector<uint8_t>>;

inline constexpr uint32_t kSector = 512;

enum class Keep { kLost, kKept, kRandom };

// The disk after the first `count` events of `log` and a power loss.
Image Replay(const std::vector<platform::IoEvent>& log, size_t count, Keep keep, std::mt19937& rng);

}  // namespace qvl::test
