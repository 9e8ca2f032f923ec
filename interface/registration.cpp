/*
 * Builds the constant record that describes the driver and holds the replaceable factory behind
 * it. The record points to CreateDevelopmentInterface, which looks the factory up at each call, so
 * a factory can be installed after the record exists.
 */
#include "interface/registration.h"

#include <array>
#include <atomic>

#include "host/drv_fcb.h"
#include "interface/binding.h"
#include "interface/entry.h"

namespace qvl {

namespace {

// The two capability lists back to back: a count byte and the operation
// numbers of the catalogue's announced operations, then a count byte and the
// announced type codes.
constexpr size_t kListsSize = 1 + kAnnouncedOperationCount + 1 + sizeof kAnnouncedTypes;

// Runs at compile time, so lists longer than kListsSize would not compile. With the 17 announced
// types, the type count stands at index 1 + kAnnouncedOperationCount and the codes fill the 17
// bytes after it.
constexpr std::array<uint8_t, kListsSize> BuildLists() {
    std::array<uint8_t, kListsSize> lists{};
    size_t i = 0;
    lists[i++] = static_cast<uint8_t>(kAnnouncedOperationCount);
    for (uint8_t op : kAnnouncedOperations) lists[i++] = op;
    lists[i++] = static_cast<uint8_t>(sizeof kAnnouncedTypes);
    for (uint8_t t : kAnnouncedTypes) lists[i++] = t;
    return lists;
}

constexpr std::array<uint8_t, kListsSize> kCapabilityLists = BuildLists();

// Constant-initialised, so a factory installed by another file's load-time constructor is not
// reset afterwards.
std::atomic<InterfaceFactoryFn> g_factory{nullptr};

}  // namespace

InterfaceFactoryFn SetInterfaceFactory(InterfaceFactoryFn factory) {
    return g_factory.exchange(factory);
}

void* CreateDevelopmentInterface() {
    InterfaceFactoryFn factory = g_factory.load();
    return factory != nullptr ? factory() : nullptr;
}

}  // namespace qvl

extern "C" const qvl::RegistrationRecord QVL_DrvReg = {
    "QUORVEL",
    "ORVQVLX.DLL",
    "Quorvel file driver",
    "Quorvel (QVL)",
    &QUORVEL,
    qvl::kCapabilityBits,
    0,
    {qvl::kMaxRecordSize, qvl::kMaxRecordSize - 1, qvl::kMaxRecordSize, qvl::kMaxRecordSize, 0,
     qvl::kMaxRecordSize - 1, 0, qvl::kMaxRecordSize, 0},
    4,
    qvl::kMaxKeys,
    qvl::kMaxMemos,
    qvl::kMaxMemoSize,
    qvl::kMaxMemoSize,
    0,
    sizeof(qvl::Drv_FLD),
    sizeof(qvl::Drv_KCB),
    sizeof(qvl::Drv_MCB),
    sizeof(qvl::Drv_FCB),
    {},
    qvl::kCapabilityLists.data(),
    "ORVQVLSX.DLL",
    &qvl::CreateDevelopmentInterface,
    0,
};
