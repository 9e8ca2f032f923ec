// Byte-range locks between handles: exclusive, non-blocking, anywhere in the 32-bit range
// (the lock protocol lives beyond 0x80000000, far past the end of the file), per handle even
// inside one process, and unlocks that cannot hurt locks they do not own.
#include <gtest/gtest.h>

#include <memory>

#include "platform/platform.h"
#include "tests/support/scratch_dir.h"

namespace qvl::platform {
namespace {

class PlatformLock : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.File("locks.qvl");
        a_ = Open();
        b_ = Open();
        ASSERT_TRUE(a_ && b_);
    }
    std::unique_ptr<File> Open() {
        std::unique_ptr<File> f;
        EXPECT_EQ(Os().Open(path_.c_str(), 0x142, OpenDisposition::kOpenAlways, &f), kOk);
        return f;
    }

    test::ScratchDir dir_;
    std::string path_;
    std::unique_ptr<File> a_, b_;
};

TEST_F(PlatformLock, TwoHandlesExcludeEachOther) {
    struct Range {
        uint32_t offset, length;
    };
    // The ranges of the sharing protocol: reader slot 0, the writer byte, an item lock, all
    // slots, and the very end of the offset space. The file itself stays empty.
    const Range ranges[] = {
        {0x80000000u, 1},    {0x800003FFu, 1}, {0x80000406u, 1},
        {0x80000000u, 1023}, {0xFFFFFFFFu, 1}, {0, 1},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(testing::Message() << std::hex << r.offset << "+" << r.length);
        ASSERT_TRUE(a_->Lock(r.offset, r.length));
        EXPECT_FALSE(b_->Lock(r.offset, r.length));
        EXPECT_EQ(b_->LastError(), kErrLockViolation);
        // Overlapping from either side is refused too; the neighbours are free.
        EXPECT_FALSE(b_->Lock(r.offset + r.length - 1, 1));
        if (r.offset > 0) {
            EXPECT_FALSE(b_->Lock(r.offset - 1, 2));
            ASSERT_TRUE(b_->Lock(r.offset - 1, 1));
            EXPECT_TRUE(b_->Unlock(r.offset - 1, 1));
        }
        ASSERT_TRUE(a_->Unlock(r.offset, r.length));
        ASSERT_TRUE(b_->Lock(r.offset, r.length));
        ASSERT_TRUE(b_->Unlock(r.offset, r.length));
    }
    uint32_t length = 1;
    ASSERT_EQ(a_->Length(&length), kOk);
    EXPECT_EQ(length, 0u);
}

TEST_F(PlatformLock, ReaderSlotsAndTheAllSlotsLock) {
    // Two readers in different slots keep the committer's all-slots lock out until both leave.
    ASSERT_TRUE(a_->Lock(0x80000005u, 1));
    ASSERT_TRUE(b_->Lock(0x80000006u, 1));
    auto c = Open();
    EXPECT_FALSE(c->Lock(0x80000000u, 1023));
    ASSERT_TRUE(a_->Unlock(0x80000005u, 1));
    EXPECT_FALSE(c->Lock(0x80000000u, 1023));
    b_.reset();  // closing a handle releases its locks
    EXPECT_TRUE(c->Lock(0x80000000u, 1023));
    EXPECT_FALSE(a_->Lock(0x80000005u, 1));
}

TEST_F(PlatformLock, UnlockingWhatIsNotHeldDoesNoHarm) {
    ASSERT_TRUE(a_->Lock(0x80000010u, 4));
    // Another handle's unlock, a part of the range, a larger range: all refused with 158,
    // and the lock still holds.
    EXPECT_FALSE(b_->Unlock(0x80000010u, 4));
    EXPECT_EQ(b_->LastError(), kErrNotLocked);
    EXPECT_FALSE(a_->Unlock(0x80000010u, 1));
    EXPECT_FALSE(a_->Unlock(0x80000000u, 1023));
    EXPECT_FALSE(a_->Unlock(0x800003FFu, 1));  // never locked at all
    EXPECT_EQ(a_->LastError(), kErrNotLocked);
    EXPECT_FALSE(b_->Lock(0x80000012u, 1));
    // A handle cannot take a range twice either.
    EXPECT_FALSE(a_->Lock(0x80000010u, 4));
    EXPECT_EQ(a_->LastError(), kErrLockViolation);
    EXPECT_FALSE(a_->Lock(0x80000013u, 1));
    // The exact unlock frees it, once.
    EXPECT_TRUE(a_->Unlock(0x80000010u, 4));
    EXPECT_FALSE(a_->Unlock(0x80000010u, 4));
    EXPECT_TRUE(b_->Lock(0x80000012u, 1));
}

TEST_F(PlatformLock, LocksDoNotDisturbData) {
    // Locks on data offsets are possible but the data stay reachable to the holder.
    ASSERT_EQ(a_->Write(0, "abcd", 4, nullptr), kOk);
    ASSERT_TRUE(a_->Lock(0x80000000u, 1023));
    char buf[4] = {};
    uint32_t got = 0;
    ASSERT_EQ(b_->Read(0, buf, 4, &got), kOk);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[3], 'd');
    EXPECT_TRUE(a_->Lock(0, 0));  // an empty range locks nothing
    EXPECT_TRUE(b_->Lock(0, 0));
}

}  // namespace
}  // namespace qvl::platform
