#include "foundation/process/BlockStorage.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace pylo {
namespace {

// A pool of its own, so that the counts are not disturbed by other strings.
class BlockStorageTest : public testing::Test {
protected:
    void SetUp() override { pool_ = BlockStorage::Create(); }
    void TearDown() override { BlockStorage::Destroy(pool_); }
    BlockStorage* pool_ = nullptr;
};

TEST_F(BlockStorageTest, CreationLaysOutTheFirstChunk) {
    EXPECT_EQ(pool_->slotSize, 64u);
    EXPECT_EQ(pool_->slotsPerChunk, 512u);
    EXPECT_EQ(pool_->reserved[0], 0u);
    EXPECT_EQ(pool_->reserved[1], 1u);
    EXPECT_EQ(pool_->reserved[2], 1u);
    EXPECT_EQ(pool_->reserved[3], 0u);
    ASSERT_NE(pool_->chunks, nullptr);
    const BlockChunk* chunk = pool_->chunks;
    EXPECT_EQ(chunk->payload, 64u);
    EXPECT_EQ(chunk->stride, 76u);
    EXPECT_EQ(chunk->count, 512u);
    EXPECT_EQ(chunk->next, nullptr);
    EXPECT_EQ(static_cast<void*>(pool_->freeList), chunk->memory);
    EXPECT_EQ(pool_->FreeSlots(), 512u);

    // Slots are handed out in address order, one stride apart, free ones with
    // count 0 and the even capacity that marks them as pool slots.
    CharBlock* first = pool_->Take(10);
    CharBlock* second = pool_->Take(64);
    EXPECT_EQ(reinterpret_cast<char*>(second) - reinterpret_cast<char*>(first), 76);
    EXPECT_EQ(first->refs.load(), 0);
    EXPECT_EQ(first->capacity, 64u);
    pool_->Give(second);
    pool_->Give(first);
}

TEST_F(BlockStorageTest, FreeListIsLastInFirstOut) {
    CharBlock* a = pool_->Take(1);
    CharBlock* b = pool_->Take(1);
    pool_->Give(a);
    pool_->Give(b);
    EXPECT_EQ(pool_->Take(1), b);
    EXPECT_EQ(pool_->Take(1), a);
    pool_->Give(a);
    pool_->Give(b);
}

TEST_F(BlockStorageTest, AChunkIsAddedWhenTheListRunsDry) {
    std::vector<CharBlock*> taken;
    for (int i = 0; i < 511; ++i) taken.push_back(pool_->Take(64));
    EXPECT_EQ(pool_->ChunkCount(), 1u);
    EXPECT_EQ(pool_->FreeSlots(), 1u);
    taken.push_back(pool_->Take(64));  // the last slot: a chunk is added at once
    EXPECT_EQ(pool_->ChunkCount(), 2u);
    EXPECT_EQ(pool_->FreeSlots(), 512u);
    EXPECT_EQ(pool_->chunks->next->next, nullptr);
    EXPECT_EQ(static_cast<void*>(pool_->freeList), pool_->chunks->next->memory);

    std::set<CharBlock*> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size());
    for (CharBlock* b : taken) pool_->Give(b);
    EXPECT_EQ(pool_->FreeSlots(), 1024u);
    EXPECT_EQ(pool_->ChunkCount(), 2u);  // chunks are never given back
}

TEST_F(BlockStorageTest, LargeRequestsGoToTheHeapWithAnOddCapacity) {
    struct Case {
        std::uint32_t request, capacity;
    } cases[] = {{1, 64}, {64, 64}, {65, 65}, {66, 67}, {1000, 1001}};
    for (const Case& c : cases) {
        const std::uint32_t before = pool_->FreeSlots();
        CharBlock* b = pool_->Take(c.request);
        EXPECT_EQ(b->capacity, c.capacity) << c.request;
        EXPECT_EQ(pool_->FreeSlots(), c.capacity == 64 ? before - 1 : before);
        pool_->Give(b);
        EXPECT_EQ(pool_->FreeSlots(), before);
    }
}

// Slots taken and given in groups are those n single takes and gives would
// move: distinct, a chunk added as the list runs dry, the last one given the
// first one out again, and every slot back on the list at the end.
TEST_F(BlockStorageTest, SlotsMoveInGroupsAsOneByOne) {
    struct Case {
        std::uint32_t before;  // slots taken one by one first
        std::uint32_t n;
        std::uint32_t chunks;  // after the group is taken
    } cases[] = {{0, 1, 1}, {0, 511, 1}, {0, 512, 2}, {100, 412, 2}, {1, 1500, 3}};
    for (const Case& c : cases) {
        BlockStorage* pool = BlockStorage::Create();
        std::vector<CharBlock*> single;
        for (std::uint32_t i = 0; i < c.before; ++i) single.push_back(pool->Take(64));
        std::vector<CharBlock*> group(c.n);
        EXPECT_EQ(pool->TakeSlots(group.data(), c.n), c.n) << c.n;
        EXPECT_EQ(pool->ChunkCount(), c.chunks) << c.n;
        EXPECT_EQ(pool->FreeSlots(), c.chunks * 512 - c.before - c.n) << c.n;
        std::set<CharBlock*> distinct(single.begin(), single.end());
        distinct.insert(group.begin(), group.end());
        EXPECT_EQ(distinct.size(), c.before + c.n) << c.n;
        for (CharBlock* b : group) EXPECT_TRUE(b->IsPoolSlot());

        pool->GiveSlots(group.data(), c.n);
        EXPECT_EQ(pool->FreeSlots(), c.chunks * 512 - c.before) << c.n;
        EXPECT_EQ(pool->Take(1), group.back()) << c.n;
        pool->Give(group.back());
        for (CharBlock* b : single) pool->Give(b);
        EXPECT_EQ(pool->FreeSlots(), c.chunks * 512) << c.n;
        BlockStorage::Destroy(pool);
    }
}

// The pool of a module that cannot share the process's pool: every block comes
// from the heap, and a slot of another pool given to it stays where it is.
TEST_F(BlockStorageTest, APoolWithoutSlotsTakesNoSlotBack) {
    BlockStorage* alone = BlockStorage::CreateWithoutSlots();
    EXPECT_EQ(alone->slotSize, 0u);
    EXPECT_EQ(alone->ChunkCount(), 0u);
    for (std::uint32_t request : {1u, 64u, 65u}) {
        CharBlock* b = alone->Take(request);
        EXPECT_EQ(b->capacity, request | 1u) << request;
        alone->Give(b);
    }
    const std::uint32_t free = pool_->FreeSlots();
    CharBlock* foreign = pool_->Take(10);
    alone->Give(foreign);
    EXPECT_EQ(alone->FreeSlots(), 0u);
    EXPECT_EQ(alone->freeList, nullptr);
    CharBlock* group[2] = {foreign, foreign};
    EXPECT_EQ(alone->TakeSlots(group, 2), 0u);
    EXPECT_EQ(group[0], foreign);
    alone->GiveSlots(group, 1);
    EXPECT_EQ(alone->FreeSlots(), 0u);
    pool_->Give(foreign);  // still the other pool's to take back
    EXPECT_EQ(pool_->FreeSlots(), free);
    BlockStorage::Destroy(alone);
}

}  // namespace
}  // namespace pylo
