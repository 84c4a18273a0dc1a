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
    pool_->Give(foreign);  // still the other pool's to take back
    EXPECT_EQ(pool_->FreeSlots(), free);
    BlockStorage::Destroy(alone);
}

}  // namespace
}  // namespace pylo
