#include "foundation/PTableau.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/Chaine.h"

namespace pylo {
namespace {

std::uint32_t Capacity(const PTableau<int>& a) { return a.Storage() == nullptr ? 0 : a.Storage()->capacity; }

TEST(PTableauTest, AppendingOneByOneGrowsByTheSteps) {
    // Capacity after appending the n-th element.
    struct Case {
        std::uint32_t n, capacity;
    } cases[] = {{1, 1},   {2, 5},   {5, 5},   {6, 9},   {9, 9},   {30, 33}, {33, 33},
                 {34, 37}, {37, 37}, {38, 41}, {41, 41}, {42, 46}, {46, 46}, {47, 51}};
    PTableau<int> a;
    std::uint32_t n = 0;
    for (const Case& c : cases) {
        while (n < c.n) a.Append(static_cast<int>(n++));
        EXPECT_EQ(Capacity(a), c.capacity) << c.n;
    }
    for (std::uint32_t i = 0; i < a.Size(); ++i) EXPECT_EQ(a[i], static_cast<int>(i));
}

TEST(PTableauTest, GrowthStepsForLargeArrays) {
    struct Case {
        std::uint32_t count, step;
    } cases[] = {{0, 4}, {31, 4}, {32, 4}, {40, 5}, {8192, 1024}, {8193, 1024}, {100000, 1024}};
    for (const Case& c : cases) EXPECT_EQ(MiniConAArray::GrowthStep(c.count), c.step) << c.count;

    // A request larger than the step grows by the shortfall.
    PTableau<int> a;
    a.Append(1);
    a.Insert(0, 20, 7);
    EXPECT_EQ(a.Size(), 21u);
    EXPECT_EQ(Capacity(a), 21u);
}

TEST(PTableauTest, FirstInsertionCreatesAnExactStorage) {
    PTableau<int> a;
    EXPECT_EQ(a.Storage(), nullptr);
    a.Insert(0, 3, 9);
    EXPECT_EQ(Capacity(a), 3u);
    PTableau<int> b(2, 10);
    EXPECT_EQ(b.Size(), 2u);
    EXPECT_EQ(Capacity(b), 10u);
    EXPECT_EQ(b[1], 0);
    PTableau<int> c(4);
    EXPECT_EQ(Capacity(c), 4u);
}

TEST(PTableauTest, CopiesShareUntilEitherSideChanges) {
    PTableau<Chaine> a;
    a.Append("one");
    a.Append("two");
    PTableau<Chaine> b(a);
    EXPECT_EQ(a.Storage(), b.Storage());
    EXPECT_EQ(a.ShareCount(), 1u);
    EXPECT_EQ(a.At(0).Text(), b.At(0).Text());  // const access does not detach
    EXPECT_EQ(a.Storage(), b.Storage());

    b[1] = "deux";
    EXPECT_NE(a.Storage(), b.Storage());
    EXPECT_EQ(a.ShareCount(), 0u);
    EXPECT_EQ(b.ShareCount(), 0u);
    EXPECT_TRUE(a[1] == "two");
    EXPECT_TRUE(b[1] == "deux");
    // Make-private copies exactly the count, and the elements share their strings.
    EXPECT_EQ(b.Storage()->capacity, 2u);
    EXPECT_EQ(a.At(0).Text(), b.At(0).Text());

    PTableau<Chaine> c = a, d = a;
    EXPECT_EQ(a.ShareCount(), 2u);
    c.Remove(0);
    EXPECT_EQ(a.Size(), 2u);
    EXPECT_EQ(d.Size(), 2u);
    EXPECT_EQ(a.ShareCount(), 1u);
    d.Append("three");
    EXPECT_EQ(a.Size(), 2u);
    EXPECT_EQ(a.ShareCount(), 0u);
}

TEST(PTableauTest, ElementsNeverMove) {
    PTableau<Chaine> a;
    a.Append("first");
    const Chaine* first = &a.At(0);
    for (int i = 0; i < 100; ++i) a.Append("more");
    a.Insert(0, Chaine("front"));
    a.Move(1, 50);
    EXPECT_EQ(&a.At(50), first);
    EXPECT_TRUE(a.At(50) == "first");
    a.Remove(0, 10);
    EXPECT_EQ(&a.At(40), first);
}

TEST(PTableauTest, InsertRemoveAndMoveKeepOrder) {
    PTableau<int> a;
    for (int i = 0; i < 6; ++i) a.Append(i);
    EXPECT_TRUE(a.Storage()->inOrder);
    a.Insert(2, 2, 9);  // 0 1 9 9 2 3 4 5
    a.Remove(5, 2);     // 0 1 9 9 2 5
    a.Move(0, 3);       // 1 9 9 0 2 5
    a.Move(5, 1);       // 1 5 9 9 0 2
    a.Insert(100, 7);   // past the end: appended
    a.Remove(6, 50);    // cut at the end
    const std::vector<int> expected = {1, 5, 9, 9, 0, 2};
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), expected);
    EXPECT_FALSE(a.Storage()->inOrder);
}

TEST(PTableauTest, RemovingEverythingLeavesAnEmptyStorageThatAcceptsMore) {
    PTableau<Chaine> a;
    for (int i = 0; i < 5; ++i) a.Append("x");
    a.Remove(0, 5);
    ASSERT_NE(a.Storage(), nullptr);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Storage()->capacity, 0u);
    EXPECT_EQ(a.Storage()->table, nullptr);
    EXPECT_EQ(a.Storage()->chunks, nullptr);
    a.Append("again");
    EXPECT_EQ(a.Size(), 1u);
    EXPECT_EQ(a.Storage()->capacity, 4u);
    EXPECT_TRUE(a[0] == "again");
}

TEST(PTableauTest, AppendingAnElementOfTheSameArray) {
    PTableau<Chaine> a;
    a.Append("self");
    for (int i = 0; i < 40; ++i) a.Append(a.At(0));  // across several growths
    PTableau<Chaine> b(a);
    b.Append(b.At(3));  // while shared
    EXPECT_EQ(b.Size(), 42u);
    EXPECT_TRUE(b.At(41) == "self");
    EXPECT_EQ(a.Size(), 41u);
}

TEST(PTableauTest, ElementsAreDestroyedExactlyOnce) {
    struct Counted {
        explicit Counted(int* live = nullptr) : live_(live) {
            if (live_) ++*live_;
        }
        Counted(const Counted& o) : live_(o.live_) {
            if (live_) ++*live_;
        }
        Counted& operator=(const Counted&) = default;
        ~Counted() {
            if (live_) --*live_;
        }
        int* live_;
    };
    int live = 0;
    {
        PTableau<Counted> a;
        for (int i = 0; i < 10; ++i) a.Append(Counted(&live));
        EXPECT_EQ(live, 10);
        PTableau<Counted> b(a);
        b[0];  // detaches: ten copies
        EXPECT_EQ(live, 20);
        b.Remove(2, 3);
        EXPECT_EQ(live, 17);
        a.RemoveAll();
        EXPECT_EQ(live, 7);
    }
    EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace pylo
