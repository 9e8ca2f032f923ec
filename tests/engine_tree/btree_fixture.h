// A fixture for B-tree and cursor tests: a private store (in memory, or on a
// private file with commits) and helpers that speak in string keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/cursor.h"
#include "engine/page.h"
#include "engine/page_block.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "tree_test_util.h"

namespace qvl {

struct PageInfo {
    int32_t number;
    int level;
    uint32_t records;
    uint32_t estimate;
    std::string firstKey;
};

class TreeFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        ClearCursors();
        SetTreeRefresh(savedRefresh);
        file.reset();
        if (!path.empty()) std::remove(path.c_str());
    }

    // Backs the store by a private file instead of memory: commits write its
    // pages home, after which they are clean and may leave the cache.
    void UseFile() {
        static int serial = 0;
        path =
            (std::filesystem::temp_directory_path() /
             ("qvl_tree_" + std::to_string(serial++) + "_" + std::to_string(TestSeed()) + ".qvl"))
                .string();
        int error = 0;
        file = CreatePrivate(path.c_str(), true, &error);
        ASSERT_NE(file, nullptr) << "error " << error;
    }
    void CommitNow() { ASSERT_EQ(Commit(*file), 0); }
    // Every page leaves the cache (REQUIRES: committed, so none is dirty).
    void DropCache() {
        ASSERT_EQ(file->dirtyCount, 0u);
        DiscardAll(*file);
    }
    void Reopen() {
        ClearCursors();
        file.reset();
        int error = 0;
        file = CreatePrivate(path.c_str(), false, &error);
        ASSERT_NE(file, nullptr) << "error " << error;
    }
    void ClearCursors() {
        for (Cursor* c : cursors) CursorClear(*c);
        cursors.clear();
        cursorStore.clear();
    }

    void Put(const std::string& key, uint32_t dataLength = 0) {
        InsertRecord(*file, MakeRecord(key, dataLength));
    }
    Record* Find(const std::string& key) {
        OwnedRecord k = Owned(MakeRecord(key));
        return FindExact(*file, *k);
    }
    // The key record is freed also when the lookup raises.
    std::string PrevOf(const std::string& key) {
        OwnedRecord k = Owned(MakeRecord(key));
        Record* r = FindPrevious(*file, *k);
        return r ? KeyOf(*r) : "-";
    }
    std::string NextOf(const std::string& key) {
        OwnedRecord k = Owned(MakeRecord(key));
        Record* r = NextRecord(*file, *k);
        return r ? KeyOf(*r) : "-";
    }
    void Remove(const std::string& key) {
        Record* r = Find(key);
        ASSERT_NE(r, nullptr) << key;
        DeleteRecord(*file, r);
    }
    // Every real key in order, walked with in-page successors and descents.
    std::vector<std::string> Walk() {
        std::vector<std::string> out;
        Record* empty = NewRecord(0, 0);
        for (Record* r = NextRecord(*file, *empty); r != nullptr; r = NextRecord(*file, *r)) {
            out.push_back(KeyOf(*r));
        }
        FreeRecord(empty);
        return out;
    }
    // The pages of one level, left to right.
    std::vector<PageInfo> Level(int level) {
        std::vector<PageInfo> out;
        std::vector<int32_t> numbers{RootPage(*file)->number};
        while (!numbers.empty()) {
            Page* p = GetPage(*file, numbers.front());
            if (p->level == level) {
                for (int32_t n : numbers) {
                    Page* q = GetPage(*file, n);
                    out.push_back({q->number, q->level, TreeCount(q->tree), q->sizeEstimate,
                                   KeyOf(*TreeFirst(q->tree))});
                }
                return out;
            }
            std::vector<int32_t> next;
            for (int32_t n : numbers) {
                TreeForEach(GetPage(*file, n)->tree, [&](Record* e) { next.push_back(e->child); });
            }
            numbers.swap(next);
        }
        return out;
    }
    void ExpectConsistent() {
        const std::string why = CheckTree(*file);
        ASSERT_EQ(why, "");
    }
    Cursor& NewCursor() {
        cursorStore.emplace_back();
        Cursor& c = cursorStore.back();
        CursorInit(c, *file);
        cursors.push_back(&c);
        return c;
    }
    void SetAt(Cursor& c, const std::string& key) { CursorSet(c, MakeRecord(key), false); }
    std::string At(Cursor& c) {
        Record* r = CursorCurrent(c);
        return r ? KeyOf(*r) : "-";
    }

    std::unique_ptr<StoreFile> file = CreateStoreFile();
    std::vector<Cursor*> cursors;
    std::deque<Cursor> cursorStore;
    std::string path;
    // Tests may install a failing refresh; the one in place is put back.
    TreeRefreshFn savedRefresh = [] {
        const TreeRefreshFn current = SetTreeRefresh(nullptr);
        SetTreeRefresh(current);
        return current;
    }();
};

inline std::string Key(uint32_t n) {
    return BigEndianKey(n);
}

// The block of page n as its home holds it.
inline std::vector<uint8_t> HomeBlock(StoreFile& file, int32_t n) {
    std::vector<uint8_t> block(static_cast<size_t>(RegionOfPage(file, n)) * kUnitSize);
    file.os.ReadExactly(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
    return block;
}

// Where each entry of a leaf block stored as it is starts: a flags byte, the words it
// announces, the bytes after its shared prefix.
inline std::vector<uint32_t> EntryStarts(const std::vector<uint8_t>& block, uint32_t count) {
    std::vector<uint32_t> at;
    uint32_t pos = BlockHeaderLength(0, count), length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        at.push_back(pos);
        const uint8_t flags = block[pos++];
        if (flags & kEntryHasLength) {
            length = block[pos] | block[pos + 1] << 8;
            pos += 2;
        }
        if (flags & kEntryHasKeyLength) pos += 2;
        pos += length - (flags & kEntrySharedMask);
    }
    return at;
}

}  // namespace qvl
