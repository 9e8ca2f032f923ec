// The registration record, byte by byte as the runtime reads it.
#include "interface/registration.h"

#include <cstring>
#include <string>

#include "helpers.h"
#include "host/error_codes.h"

namespace qvl::test {
namespace {

// Checks the driver's registration record as raw memory, so a member that moves or changes size
// fails here even when the C++ still compiles. The helpers read bytes, 16-bit and 32-bit values at
// fixed offsets in QVL_DrvReg. Two of those values are addresses that tests follow, one to the
// capability lists and one to a factory function. The last two tests send messages to a file's
// driver and check the answer, the error code and the binding state.
const uint8_t* Bytes() {
    return reinterpret_cast<const uint8_t*>(&QVL_DrvReg);
}

// Copies the bytes because some fields are not aligned for a direct 32-bit read: 0x6A is 2 past a
// multiple of 4, and 0xBB is 3 past one.
uint32_t U32At(size_t off) {
    uint32_t v;
    std::memcpy(&v, Bytes() + off, 4);
    return v;
}

// Takes the low byte first, so the bytes 98 3A give 0x3A98, which is 15000.
uint16_t U16At(size_t off) {
    return static_cast<uint16_t>(Bytes()[off] | Bytes()[off + 1] << 8);
}

// Covers the whole field: QUORVEL in 21 bytes must be followed by 14 zeros, so stray bytes after
// the text fail too.
void ExpectText(size_t off, size_t width, const char* text) {
    SCOPED_TRACE(text);
    const size_t n = std::strlen(text);
    EXPECT_EQ(std::memcmp(Bytes() + off, text, n), 0);
    for (size_t i = n; i < width; ++i) EXPECT_EQ(Bytes()[off + i], 0) << "padding at " << i;
}

// The fields follow one another without gaps: 21 bytes from 0x00 end at 0x15, 13 more end at 0x22,
// and so on to the last byte at 0xBF. Resizing one field therefore shifts those behind it.
TEST(Registration, RecordLayout) {
    static_assert(sizeof QVL_DrvReg == 192);
    ExpectText(0x00, 21, "QUORVEL");
    ExpectText(0x15, 13, "ORVQVLX.DLL");
    EXPECT_NE(Bytes()[0x22], 0);  // a notice line
    EXPECT_EQ(Bytes()[0x22 + 41], 0);
    ExpectText(0x4C, 30, "Quorvel (QVL)");
    EXPECT_EQ(U32At(0x6A), static_cast<uint32_t>(SlotOf(reinterpret_cast<const void*>(&QUORVEL))));
    const uint8_t capabilities[] = {0xBF, 0xEF, 0xBD, 0x01};
    EXPECT_EQ(std::memcmp(Bytes() + 0x6E, capabilities, 4), 0);
    EXPECT_EQ(Bytes()[0x72], 0);
    const uint16_t limits[] = {15000, 14999, 15000, 15000, 0, 14999, 0, 15000, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(U16At(0x73 + 2 * i), limits[i]) << i;
    EXPECT_EQ(Bytes()[0x85], 4);
    EXPECT_EQ(Bytes()[0x86], 240);
    EXPECT_EQ(Bytes()[0x87], 255);
    EXPECT_EQ(U16At(0x88), 64000);
    EXPECT_EQ(U16At(0x8A), 64000);
    EXPECT_EQ(U16At(0x8C), 0);
    EXPECT_EQ(U32At(0x8E), 50u);
    EXPECT_EQ(U32At(0x92), 45u);
    EXPECT_EQ(U32At(0x96), 49u);
    EXPECT_EQ(U32At(0x9A), 227u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Bytes()[0x9E + i], 0);
    ExpectText(0xAE, 13, "ORVQVLSX.DLL");
    EXPECT_NE(U32At(0xBB), 0u);
    EXPECT_EQ(Bytes()[0xBF], 0);
}

TEST(Registration, CapabilityLists) {
    const uint8_t operations[] = {
        0x01, 0x04, 0x02, 0x05, 0x03, 0x06, 0x34, 0x0E, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x39,
        0x0D, 0x1D, 0x0F, 0x10, 0x11, 0x48, 0x56, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x41,
        0x19, 0x1A, 0x1B, 0x1C, 0x3D, 0x3E, 0x1F, 0x1E, 0x36, 0x20, 0x21, 0x42, 0x43, 0x24, 0x25,
        0x26, 0x3F, 0x40, 0x28, 0x3C, 0x29, 0x2A, 0x2B, 0x2C, 0x2F, 0x2D, 0x2E, 0x47, 0x55, 0x30,
        0x31, 0x38, 0x32, 0x3A, 0x22, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x62, 0x63, 0x66};
    const uint8_t types[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                             0x0A, 0x12, 0x13, 0x14, 0x15, 0x1B, 0x16, 0x18};
    const uint8_t* lists = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(U32At(0xAA)));
    ASSERT_NE(lists, nullptr);
    // Each list is a count byte followed by its entries. The 73 operations fill indexes 1 to 73,
    // which puts the second count at 74 and the types at 75, so a wrong count stops the test
    // before the later offsets are used.
    ASSERT_EQ(lists[0], 73);
    EXPECT_EQ(std::memcmp(lists + 1, operations, 73), 0);
    ASSERT_EQ(lists[74], 17);
    EXPECT_EQ(std::memcmp(lists + 75, types, 17), 0);
}

TEST(Registration, FactoryFieldCallsTheInstalledFactory) {
    auto factory = reinterpret_cast<void* (*)()>(static_cast<uintptr_t>(U32At(0xBB)));
    static int made;
    // The lambda captures nothing, so it converts to a plain function pointer; that is why made is
    // static. The previous factory is put back at the end for later tests.
    InterfaceFactoryFn old = SetInterfaceFactory([]() -> void* { return &made; });
    EXPECT_EQ(factory(), &made);
    SetInterfaceFactory(nullptr);
    EXPECT_EQ(factory(), nullptr);
    SetInterfaceFactory(old);
}

}  // namespace
}  // namespace qvl::test

namespace qvl::test {
namespace {

class RegisterMessage : public InterfaceTest {};

TEST_F(RegisterMessage, AnswersTheRecordAddressAndRebindsAClosedFile) {
    auto d = SmallFile();
    FileDecl* decl = d->decl();
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&QVL_DrvReg));
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "closed");
        Call(decl, OP_NO_ACTION);
        // The open state is set by hand on the control block, and the bit is cleared again before
        // the next round.
        if (open) decl->fcb->stateFlags |= FCB_STATE_OPEN;
        Orv_PushCString("REGISTER");
        EXPECT_EQ(static_cast<uint32_t>(Call(decl, OP_SEND)), address);
        EXPECT_EQ(Orv_ERRORCODE(), 0);
        TempStr s = Orv_PopTemp();
        EXPECT_EQ(std::string(s.text, s.length), std::to_string(address));
        Orv_freestr(&s);
        // A REGISTER on a closed file marks it for unbinding, while an open file keeps its
        // binding.
        EXPECT_EQ(V(decl->fcb->unbindPending), open ? 0 : 1);
        decl->fcb->stateFlags &= ~uint32_t{FCB_STATE_OPEN};
        if (!open) {
            Call(decl, OP_NO_ACTION);
            EXPECT_EQ(Orv_DeactivateCount(decl), 1);  // bound afresh
        }
    }
}

TEST_F(RegisterMessage, ImportOnAnOpenFileFails) {
    auto d = SmallFile();
    Call(d->decl(), OP_NO_ACTION);
    d->decl()->fcb->stateFlags |= FCB_STATE_OPEN;
    Orv_PushCString("IMPORTFILE");
    Call(d->decl(), OP_SEND);
    EXPECT_EQ(Orv_ERRORCODE(), err::kNotAvailable);
    // The stack and the open bit are cleaned up so that neither outlives the test.
    Orv_ClearStack();
    d->decl()->fcb->stateFlags &= ~uint32_t{FCB_STATE_OPEN};
}

}  // namespace
}  // namespace qvl::test
