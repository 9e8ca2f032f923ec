// Reader/writer lock, thread instances, hash tables and the interface base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/runtime.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(ReadWriteLockTest, WriterMayReadAndWriteAgain) {
    ReadWriteLock lock;
    lock.WriteLock();
    lock.ReadLock();  // would wait for itself if the writer were not let in
    lock.ReadLock();
    lock.WriteLock();
    EXPECT_TRUE(lock.HeldForWriteByMe());
    lock.WriteUnlock();
    lock.ReadUnlock();
    lock.ReadUnlock();
    EXPECT_TRUE(lock.HeldForWriteByMe());
    lock.WriteUnlock();
    EXPECT_FALSE(lock.HeldForWriteByMe());

    // Released for real: another thread gets the write lock.
    std::thread t([&] {
        lock.WriteLock();
        lock.WriteUnlock();
    });
    t.join();
}

TEST(ReadWriteLockTest, OtherThreadsWaitWhileTheWriterHoldsIt) {
    ReadWriteLock lock;
    std::atomic<int> stage{0};
    lock.WriteLock();
    std::thread reader([&] {
        lock.ReadLock();
        stage = 1;
        lock.ReadUnlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stage.load(), 0);
    lock.ReadLock();  // the writer's own read does not let others in
    lock.ReadUnlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stage.load(), 0);
    lock.WriteUnlock();
    reader.join();
    EXPECT_EQ(stage.load(), 1);
}

TEST(ReadWriteLockTest, ReadersShareAndANestedReadPassesAWaitingWriter) {
    ReadWriteLock lock;
    lock.ReadLock();
    std::atomic<bool> otherRead{false}, written{false};
    std::thread reader([&] {
        lock.ReadLock();
        otherRead = true;
        lock.ReadUnlock();
    });
    reader.join();
    EXPECT_TRUE(otherRead.load());

    std::thread writer([&] {
        lock.WriteLock();
        written = true;
        lock.WriteUnlock();
    });
    std::this_thread::sleep_for(50ms);  // the writer now waits for our read
    EXPECT_FALSE(written.load());
    lock.ReadLock();  // nested read of a reading thread: no deadlock behind the writer
    lock.ReadUnlock();
    lock.ReadUnlock();
    writer.join();
    EXPECT_TRUE(written.load());
}

// A thread keeps its read depths itself for a few locks and in the lock beyond them: both kinds
// let a nested read pass a waiting writer and hold the writer until the last read ends.
TEST(ReadWriteLockTest, AThreadReadingManyLocksAtOnceKeepsEachDepth) {
    constexpr int kLocks = 12;
    std::vector<std::unique_ptr<ReadWriteLock>> locks;
    for (int i = 0; i < kLocks; ++i) locks.push_back(std::make_unique<ReadWriteLock>());
    for (auto& l : locks) l->ReadLock();
    for (int which : {0, kLocks - 1}) {
        ReadWriteLock& lock = *locks[which];
        std::atomic<bool> written{false};
        std::thread writer([&] {
            lock.WriteLock();
            written = true;
            lock.WriteUnlock();
        });
        std::this_thread::sleep_for(30ms);
        lock.ReadLock();  // nested: passes the waiting writer
        lock.ReadUnlock();
        EXPECT_FALSE(written.load()) << which;
        lock.ReadUnlock();
        writer.join();
        EXPECT_TRUE(written.load()) << which;
        lock.ReadLock();  // taken again for the release below
    }
    const std::int32_t before = Orv_RTERRORCOUNT();
    for (auto& l : locks) l->ReadUnlock();
    EXPECT_EQ(Orv_RTERRORCOUNT(), before);
    locks.back()->ReadUnlock();  // one more than was taken
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 1);
}

TEST(ReadWriteLockTest, UnlockWithoutLockIsReportedAndHarmless) {
    ReadWriteLock lock;
    std::int32_t before = Orv_RTERRORCOUNT();
    lock.ReadUnlock();
    lock.WriteUnlock();
    EXPECT_EQ(Orv_RTERRORCOUNT(), before + 2);
    lock.WriteLock();
    lock.WriteUnlock();
}

struct Vars {
    std::int32_t counter;
    std::int32_t flag;
};
const Vars kInitial{7, 1};
std::atomic<int> gDestroyed{0};
ThreadTemplate gTemplate{sizeof(Vars), &kInitial,
                         [](void* block) {
                             if (static_cast<Vars*>(block)->flag == 2) ++gDestroyed;
                         },
                         0};

TEST(ThreadInstances, EachThreadGetsItsOwnCopyDestroyedAtItsEnd) {
    Vars* mine = ThreadInstance<Vars>(&gTemplate);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->counter, 7);
    mine->counter = 100;
    auto* flag = static_cast<std::int32_t*>(THR_GetInstance(&gTemplate, &kInitial.flag));
    EXPECT_EQ(flag, &mine->flag);

    Vars* theirs = nullptr;
    std::int32_t theirCounter = 0;
    std::thread t([&] {
        theirs = ThreadInstance<Vars>(&gTemplate);
        theirCounter = theirs->counter;
        theirs->flag = 2;
    });
    t.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirCounter, 7);
    EXPECT_EQ(mine->counter, 100);
    EXPECT_EQ(gDestroyed.load(), 1);
}

struct Entry : HashElement {
    Entry(const void* key, std::uint32_t len, int* deaths)
        : HashElement(key, len), deaths(deaths) {}
    ~Entry() override { ++*deaths; }
    int* deaths;
    int value = 0;
};

struct Table : ProtectedHashTable {
    explicit Table(int* deaths) : ProtectedHashTable(8), deaths(deaths) {}
    HashElement* CreateElement(const void* key, std::uint32_t len) override {
        return new Entry(key, len, deaths);
    }
    int* deaths;
};

TEST(HashTables, FactoryMakesElementsAndTheTableOwnsThem) {
    int deaths = 0;
    {
        Table table(&deaths);
        const void* decl = &table;
        std::uint32_t key[2] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(decl)),
                                0};
        table.Lock();
        table.Lock();  // nests on one thread
        auto* e = static_cast<Entry*>(table.HAdd(key, sizeof key));
        ASSERT_NE(e, nullptr);
        e->value = 5;
        EXPECT_EQ(table.HAdd(key, sizeof key), e);  // a present key gives its element
        table.Release();
        table.Release();
        EXPECT_EQ(static_cast<Entry*>(table.HFind(key, sizeof key))->value, 5);
        std::uint32_t other[2] = {1, 0};
        EXPECT_EQ(table.HFind(other, sizeof other), nullptr);
        table.HAdd(other, sizeof other);
        EXPECT_EQ(table.HCount(), 2u);
        EXPECT_TRUE(table.HDelete(key, sizeof key));
        EXPECT_FALSE(table.HDelete(key, sizeof key));
        EXPECT_EQ(deaths, 1);
    }
    EXPECT_EQ(deaths, 2);  // the rest went with the table
}

struct Probe : CInterface {
    explicit Probe(int* log) : log(log) { AddInterfaceName("IPROBE"); }
    void BeforeDispose() override { *log += 10; }
    ~Probe() override { *log += 1; }
    int* log;
};

TEST(CInterfaceTest, ReleaseBelowZeroDisposes) {
    int log = 0;
    Probe* p = new Probe(&log);
    EXPECT_EQ(p->QueryInterface("IPROBE"), p);
    EXPECT_EQ(p->QueryInterface("IOTHER"), nullptr);
    EXPECT_EQ(p->AddRef(), 1);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(log, 0);
    EXPECT_EQ(p->Release(), 1);  // 0 -> -1
    EXPECT_EQ(log, 11);
}

}  // namespace
}  // namespace qvl
