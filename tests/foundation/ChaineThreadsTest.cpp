// Chaine from several threads at once.
//
// Copies of one string may be used from different threads, each thread
// changing only its own objects: the reference count and copy on write must
// keep every copy intact, and the slot pool must hand out each slot to one
// string at a time. These tests also run under ThreadSanitizer, which sees
// the races the checks below cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/process/BlockStorage.h"

namespace pylo {
namespace {

constexpr int kThreads = 8;

std::string Text(const Chaine& s) { return std::string(s.Text(), s.Length()); }

// Runs body(t) on kThreads threads, all released at once, and waits for them.
template <class Body>
void RunThreads(Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(t);
        });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
}

// A text of the given length whose bytes tell the thread and round that wrote it.
std::string Pattern(std::uint32_t length, int thread, std::uint32_t round) {
    std::string s(length, ' ');
    for (std::uint32_t i = 0; i < length; ++i)
        s[i] = static_cast<char>(1 + (thread * 31 + round * 7 + i) % 255);
    return s;
}

// Short values live in pool slots, long ones on the heap; the empty string is
// the shared empty block, whose count every thread changes too.
std::vector<std::string> SharedTexts() {
    return {"", "x", "short \xC9t\xE9", std::string(63, 'p'), std::string(64, 'h'), Pattern(300, 99, 0),
            Pattern(5000, 98, 0)};
}

TEST(ChaineThreads, CopiesOfSharedStringsStayIndependent) {
    const std::vector<std::string> texts = SharedTexts();
    std::vector<Chaine> originals;
    for (const std::string& t : texts) originals.emplace_back(t.c_str());
    std::vector<std::int32_t> startRefs;
    for (const Chaine& s : originals) startRefs.push_back(s.Block()->refs.load());

    constexpr int kRounds = 3000;
    std::atomic<int> mismatches{0};
    RunThreads([&](int t) {
        std::mt19937 r(static_cast<std::uint32_t>(t));
        int bad = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::size_t k = r() % originals.size();
            const Chaine& original = originals[k];
            const std::string& text = texts[k];

            Chaine copy(original);
            Chaine second;
            second = copy;
            if (copy.Block() != original.Block() || !copy.Equals(original) || copy.CompareNoCase(original) != 0) ++bad;

            // Change the copy; the original and the other copy must not see it.
            std::string expected = text;
            switch (r() % 4) {
                case 0:
                    copy += 'z';
                    expected += 'z';
                    break;
                case 1:
                    copy += original;
                    expected += text;
                    break;
                case 2: {
                    const char c = text.empty() ? 'x' : text[r() % text.size()];
                    copy.Remove(c);
                    std::erase(expected, c);
                    break;
                }
                default: {
                    const auto n = static_cast<std::uint32_t>(r() % 100);
                    char* buf = copy.GetBuffer(n);
                    const std::uint32_t w = std::max<std::uint32_t>(n, static_cast<std::uint32_t>(text.size()));
                    std::memset(buf, 'a' + t, w);
                    copy.ReleaseBuffer(static_cast<int>(w));
                    expected.assign(w, static_cast<char>('a' + t));
                    break;
                }
            }
            if (Text(copy) != expected) ++bad;
            if (Text(second) != text || Text(original) != text) ++bad;
            if (!second.EqualsNoCase(original)) ++bad;
        }
        mismatches.fetch_add(bad);
    });

    EXPECT_EQ(mismatches.load(), 0);
    for (std::size_t k = 0; k < originals.size(); ++k) {
        SCOPED_TRACE("original " + std::to_string(k));
        EXPECT_EQ(Text(originals[k]), texts[k]);
        EXPECT_EQ(originals[k].Block()->refs.load(), startRefs[k]);
    }
}

// A string handed to another thread keeps a block shared between the two; both
// then change their copies at the same moment. Whichever thread goes second
// may find itself the only holder and write in place, which is safe only if
// the other thread's release is ordered before that write.
TEST(ChaineThreads, StringsHandedBetweenThreadsChangeIndependently) {
    struct Mailbox {
        std::mutex lock;
        Chaine value;
        std::string text;
    };
    std::vector<Mailbox> boxes(kThreads);

    constexpr std::uint32_t kRounds = 2000;
    std::atomic<int> mismatches{0};
    RunThreads([&](int t) {
        int bad = 0;
        for (std::uint32_t round = 0; round < kRounds; ++round) {
            const std::uint32_t length = (round % 3 == 0) ? 40 : (round % 3 == 1) ? 63 : 200;
            const std::string text = Pattern(length, t, round);
            Chaine mine(text.c_str());
            {
                Mailbox& out = boxes[(t + 1) % kThreads];
                const std::lock_guard<std::mutex> hold(out.lock);
                out.value = mine;
                out.text = text;
            }
            Chaine theirs;
            std::string theirText;
            {
                Mailbox& in = boxes[t];
                const std::lock_guard<std::mutex> hold(in.lock);
                theirs = std::move(in.value);
                theirText = std::move(in.text);
            }
            mine += '!';
            theirs.Remove(theirText.empty() ? '?' : theirText[0]);
            std::erase(theirText, theirText.empty() ? '?' : theirText[0]);
            if (Text(mine) != text + '!' || Text(theirs) != theirText) ++bad;
        }
        mismatches.fetch_add(bad);
    });
    EXPECT_EQ(mismatches.load(), 0);
}

// Many short strings built and released at once: every slot taken from the
// free list belongs to one string until it is given back, the list survives
// the contention, and chunks are added under it as the list runs dry.
TEST(ChaineThreads, PoolServesConcurrentShortStrings) {
    BlockStorage& pool = BlockStorage::Current();
    const std::uint32_t freeBefore = pool.FreeSlots();
    const std::uint32_t chunksBefore = pool.ChunkCount();
    // Together the threads hold more slots than are free, so the pool must grow.
    const std::uint32_t live = freeBefore / kThreads + BlockStorage::kSlotsPerChunk;

    constexpr std::uint32_t kRounds = 6;
    std::atomic<int> mismatches{0};
    std::barrier filled(kThreads);
    RunThreads([&](int t) {
        std::mt19937 r(static_cast<std::uint32_t>(100 + t));
        int bad = 0;
        std::vector<Chaine> held(live);
        std::vector<std::uint32_t> lengths(live, 0);
        std::vector<std::uint32_t> rounds(live, 0);
        for (std::uint32_t round = 1; round <= kRounds; ++round) {
            for (std::uint32_t k = 0; k < live; ++k) {
                // Every way of making a short string takes a slot.
                const std::uint32_t length = 1 + r() % 63;
                const std::string text = Pattern(length, t, round + k);
                switch (r() % 4) {
                    case 0:
                        held[k] = Chaine(text.c_str());
                        break;
                    case 1:
                        held[k] = Chaine(text.data(), length - 1) + text.back();
                        break;
                    case 2:
                        held[k] = Chaine((text + "tail").c_str()).Left(static_cast<int>(length));
                        break;
                    default: {
                        char* buf = held[k].GetEmptyBuffer(length);
                        std::memcpy(buf, text.data(), length);
                        held[k].ReleaseBuffer(static_cast<int>(length));
                        break;
                    }
                }
                lengths[k] = length;
                rounds[k] = round + k;
            }
            // All threads hold their slots at once here.
            filled.arrive_and_wait();
            // Nothing another thread did may show in this thread's slots.
            for (std::uint32_t k = 0; k < live; ++k) {
                if (!held[k].Block()->IsPoolSlot() || Text(held[k]) != Pattern(lengths[k], t, rounds[k])) ++bad;
            }
            // Give back a random half, so that the free list interleaves the threads' slots.
            for (std::uint32_t k = 0; k < live; ++k) {
                if (r() % 2 == 0) held[k] = Chaine();
            }
        }
        held.clear();
        mismatches.fetch_add(bad);
    });

    EXPECT_EQ(mismatches.load(), 0);
    const std::uint32_t chunksAfter = pool.ChunkCount();
    EXPECT_GT(chunksAfter, chunksBefore);
    // Every slot came back exactly once.
    EXPECT_EQ(pool.FreeSlots(), freeBefore + (chunksAfter - chunksBefore) * BlockStorage::kSlotsPerChunk);
}

}  // namespace
}  // namespace pylo
