#include "foundation/process/ChaineBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/process/BlockStorage.h"

namespace pylo {
namespace {

std::string Str(const Chaine& s) {
    return std::string(s.Text(), s.Length());
}

// The process pool's slots held by strings or batches, whatever chunks were
// added meanwhile.
std::uint32_t SlotsInUse() {
    BlockStorage& pool = BlockStorage::Current();
    return pool.ChunkCount() * BlockStorage::kSlotsPerChunk - pool.FreeSlots();
}

// A batch makes the very string Chaine(bytes, count) makes, in the same kind
// of block.
TEST(ChaineBatchTest, MakesWhatTheConstructorMakes) {
    const std::string slotFull(63, 's'), heap(64, 'h'), zeroLate = std::string(70, 'z') + '\0';
    struct Case {
        const char* name;
        const char* bytes;
        std::uint32_t count;
    } cases[] = {
        {"null", nullptr, 5},
        {"no byte", "abc", 0},
        {"short", "abc", 3},
        {"a part", "abcdef", 2},
        {"stops at a zero byte", "ab\0cd", 5},
        {"a zero byte first", "\0abc", 4},
        {"63 characters", slotFull.data(), 63},
        {"64 characters", heap.data(), 64},
        {"a zero byte after 70", zeroLate.data(), 71},
    };
    ChaineBatch batch;
    for (const Case& c : cases) {
        const Chaine made = batch.Make(c.bytes, c.count);
        const Chaine expected(c.bytes, c.count);
        EXPECT_EQ(Str(made), Str(expected)) << c.name;
        EXPECT_EQ(made.Block()->lengthWord, expected.Block()->lengthWord) << c.name;
        EXPECT_EQ(made.Block()->IsPoolSlot(), expected.Block()->IsPoolSlot()) << c.name;
        EXPECT_EQ(made.Text()[made.Length()], '\0') << c.name;
    }
}

// Releasing through a batch is what assigning an empty string does: a shared
// block stays with its other holders, a heap block goes, a slot goes back to
// the pool when the batch ends. Groups larger than one take of the lock lose
// and double no slot.
TEST(ChaineBatchTest, EverySlotGoesBackOnce) {
    const std::uint32_t before = SlotsInUse();
    std::vector<Chaine> kept;
    {
        ChaineBatch batch;
        std::vector<Chaine> made;
        for (int i = 0; i < 3 * static_cast<int>(ChaineBatch::kGroup) + 5; ++i) {
            const std::string text = std::to_string(i);
            made.push_back(batch.Make(text.data(), static_cast<std::uint32_t>(text.size())));
        }
        EXPECT_EQ(SlotsInUse() - before, 4 * ChaineBatch::kGroup);  // the last group taken whole
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (i % 3 == 0) kept.push_back(made[i]);  // shared: released below, kept here
            batch.Release(made[i]);
            EXPECT_TRUE(made[i].IsEmpty());
        }
        const std::string longText(100, 'h');
        Chaine heap = batch.Make(longText.data(), 100);
        Chaine empty;
        batch.Release(heap);
        batch.Release(empty);
        batch.Release(empty);  // left on the block that counts nothing
        std::vector<Chaine> again;
        for (int i = 0; i < 10; ++i) again.push_back(batch.Make("again", 5));
        for (Chaine& s : again) batch.Release(s);
    }
    EXPECT_EQ(SlotsInUse() - before, kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Str(kept[i]), std::to_string(3 * i));
    kept.clear();
    EXPECT_EQ(SlotsInUse(), before);
}

// A batch told how many strings it makes takes that many slots first, and
// kGroup at a time after them.
TEST(ChaineBatchTest, TakesTheSlotsItWasToldOf) {
    struct Case {
        std::uint32_t strings, made, taken;
    } cases[] = {{3, 1, 3},
                 {3, 3, 3},
                 {3, 4, 3 + ChaineBatch::kGroup},
                 {0, 1, 1},
                 {1, 2, 1 + ChaineBatch::kGroup},
                 {1000, 1, ChaineBatch::kGroup}};
    for (const Case& c : cases) {
        const std::uint32_t before = SlotsInUse();
        {
            ChaineBatch batch(c.strings);
            std::vector<Chaine> made;
            for (std::uint32_t i = 0; i < c.made; ++i) made.push_back(batch.Make("text", 4));
            EXPECT_EQ(SlotsInUse() - before, c.taken) << c.strings << " " << c.made;
        }
        EXPECT_EQ(SlotsInUse(), before);
    }
}

// What a batch makes is an ordinary string: it outlives the batch, is copied
// and changed in other threads, and its last copy goes in whichever thread
// holds it, while other threads make strings in their own batches.
TEST(ChaineBatchTest, ItsStringsAreOrdinaryStrings) {
    const std::uint32_t before = SlotsInUse();
    constexpr int kThreads = 4, kStrings = 300;
    std::vector<std::vector<Chaine>> made(kThreads);
    {
        ChaineBatch batch;
        for (auto& list : made) {
            for (int i = 0; i < kStrings; ++i) {
                const std::string text = "value " + std::to_string(i);
                list.push_back(batch.Make(text.data(), static_cast<std::uint32_t>(text.size())));
            }
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&list = made[t]] {
            ChaineBatch mine;
            for (int i = 0; i < kStrings; ++i) {
                Chaine copy = list[i];
                copy += "!";
                Chaine other = mine.Make(copy.Text(), copy.Length());
                if (Str(other) != "value " + std::to_string(i) + "!") ADD_FAILURE() << i;
                mine.Release(other);
                mine.Release(list[i]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(SlotsInUse(), before);
}

}  // namespace
}  // namespace pylo
