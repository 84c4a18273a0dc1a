/*
 * Pins down a reference-counted, copy-on-write string, both in its text and in the block that
 * holds it. Besides comparing text, the tests read the block's count, capacity and length word,
 * and compare Text() pointers to tell a shared block from a copy. Two kinds of block recur: pool
 * slots of capacity 64 and heap blocks of odd capacity. Counts on the shared empty block are
 * measured against an earlier reading, because other empty strings may hold it too. The loader
 * test replaces the installed string loader and puts the previous one back at the end.
 */
#include "foundation/Chaine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/process/BlockStorage.h"

namespace pylo {
namespace {

std::int32_t Refs(const Chaine& s) { return s.Block()->refs.load(); }
std::uint32_t Capacity(const Chaine& s) { return s.Block()->capacity; }
std::string Str(const Chaine& s) { return std::string(s.Text(), s.Length()); }
// Goes through c_str(), so c must not be zero: the text would end at the first byte.
Chaine Repeat(char c, std::uint32_t n) { return Chaine(std::string(n, c).c_str()); }

TEST(ChaineTest, EmptyStringsAreEmptyWhateverTheirBlock) {
    const Chaine text("abc");
    const Chaine cases[] = {Chaine(), Chaine(""), text.Mid(3), text.Mid(1, 0), Chaine("x", 0),
                            Chaine(static_cast<const char*>(nullptr))};
    for (const Chaine& s : cases) {
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_EQ(s.Length(), 0u);
        // The length word counts the terminator, so an empty text has 1, not 0.
        EXPECT_EQ(s.Block()->lengthWord, 1u);
        EXPECT_EQ(s.Text()[0], '\0');
    }
    // Mid at the very end allocates its own empty block.
    EXPECT_NE(text.Mid(3).Text(), Chaine().Text());
}

// Capacity includes the terminator, and its lowest bit tells the kinds apart: even for a slot, odd
// for the heap. 63 characters need 64 bytes and fill a slot; 64 need 65, already odd; 65 need 66,
// which is raised to 67.
TEST(ChaineTest, BlockLayoutFollowsThePoolBoundary) {
    struct Case {
        std::uint32_t length;
        std::uint32_t capacity;
    } cases[] = {{0, 64}, {1, 64}, {63, 64}, {64, 65}, {65, 67}, {200, 201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Length 0 goes through Mid at the end of a text because that gives an empty block of its
        // own. A default string would sit on the shared empty block, whose count need not be 1.
        const Chaine s = c.length == 0 ? Chaine("x").Left(1).Mid(1) : Repeat('a', c.length);
        EXPECT_EQ(s.Block()->lengthWord, c.length + 1);
        EXPECT_EQ(Capacity(s), c.capacity);
        EXPECT_EQ(s.Block()->IsPoolSlot(), c.capacity % 2 == 0);
        EXPECT_EQ(Refs(s), 1);
    }
}

TEST(ChaineTest, CopiesShareUntilOneChanges) {
    Chaine a("shared text");
    Chaine b(a);
    Chaine c;
    c = b;
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_EQ(Refs(a), 3);

    // Changing b moves it to a private block first, so the old block loses one holder, 3 to 2. The
    // append to c below does the same and leaves a alone with it.
    b.Remove('t');
    EXPECT_EQ(Str(b), "shared ex");
    EXPECT_EQ(Str(a), "shared text");
    EXPECT_EQ(Refs(a), 2);
    EXPECT_EQ(Refs(b), 1);

    c += "!";
    EXPECT_EQ(Str(c), "shared text!");
    EXPECT_EQ(Str(a), "shared text");
    EXPECT_EQ(Refs(a), 1);

    const Chaine& self = a;
    a = self;  // self-assignment keeps the block and the count
    EXPECT_EQ(Refs(a), 1);
    EXPECT_EQ(Str(a), "shared text");
}

TEST(ChaineTest, DefaultConstructionCountsOnTheSharedEmptyBlock) {
    const Chaine first;
    const std::int32_t before = Refs(first);
    {
        Chaine more[3];
        EXPECT_EQ(Refs(first), before + 3);
    }
    EXPECT_EQ(Refs(first), before);
    Chaine moved("x");
    Chaine target(std::move(moved));
    EXPECT_TRUE(moved.IsEmpty());  // NOLINT(bugprone-use-after-move): the contract says so
    EXPECT_EQ(Str(target), "x");
}

// A move takes the block and leaves the source empty without touching any
// count: neither the shared empty block's nor that of what the source is
// left with, however often that one is copied, assigned or released.
TEST(ChaineTest, MovesCountNothing) {
    const Chaine first;
    const std::int32_t empty = Refs(first);
    Chaine source("moved text");
    // Remembered so that the moves below can be shown to hand over this very block rather than
    // copy its text.
    const CharBlock* block = source.Block();
    Chaine target(std::move(source));
    EXPECT_EQ(target.Block(), block);
    EXPECT_EQ(Refs(target), 1);
    EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move): the contract says so
    EXPECT_EQ(Refs(first), empty);

    const std::int32_t left = Refs(source);
    {
        const Chaine copy(source);
        Chaine assigned("x");
        assigned = source;
        EXPECT_TRUE(copy.IsEmpty());
        EXPECT_TRUE(assigned.IsEmpty());
        EXPECT_EQ(Refs(source), left);
    }
    EXPECT_EQ(Refs(source), left);

    Chaine other("other");
    other = std::move(target);
    EXPECT_EQ(other.Block(), block);
    EXPECT_TRUE(target.IsEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(Refs(first), empty);

    // A moved-from string is a string like any other.
    source += "again";
    EXPECT_EQ(Str(source), "again");
    // Appending gives the moved-from string a block of its own, counted normally again, while the
    // shared empty block's count stays as it was.
    EXPECT_EQ(Refs(source), 1);
    EXPECT_EQ(Refs(first), empty);
}

TEST(ChaineTest, LeftBoundaries) {
    const Chaine s("hello");
    EXPECT_TRUE(s.Left(0).IsEmpty());
    EXPECT_TRUE(s.Left(-3).IsEmpty());
    // A count beyond the length, here 5, returns the same block with one more reference. A count
    // equal to the length takes the copying path instead, as the check after the loop shows.
    for (int n : {6, 10}) {
        const std::int32_t before = Refs(s);
        const Chaine l = s.Left(n);
        EXPECT_EQ(l.Text(), s.Text()) << n;
        EXPECT_EQ(Refs(s), before + 1);
    }
    const Chaine whole = s.Left(5);
    EXPECT_NE(whole.Text(), s.Text());
    EXPECT_EQ(Str(whole), "hello");
    EXPECT_EQ(Str(s.Left(2)), "he");
}

TEST(ChaineTest, MidBoundaries) {
    const Chaine s("abcdef");
    struct Case {
        int start, count;  // count -1: the one-argument form
        const char* expected;
    } cases[] = {
        {0, -1, "abcdef"}, {2, -1, "cdef"}, {6, -1, ""},  {7, -1, ""},   {-1, -1, ""},
        {1, 2, "bc"},      {4, 3, "ef"},    {4, 2, "ef"}, {6, 1, ""},    {7, 1, ""},
        {-2, 3, ""},       {0, 0, ""},      {0, 100, "abcdef"},
    };
    // A count that runs past the end is cut: from 4 with count 3 only "ef" is left. A negative
    // start is not moved up to 0 but gives an empty string, so {-2, 3} does not yield "a".
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
        const Chaine m = c.count < 0 ? s.Mid(c.start) : s.Mid(c.start, c.count);
        EXPECT_EQ(Str(m), c.expected);
        EXPECT_EQ(std::strlen(m.Text()), m.Length());  // no zero byte inside
    }
    // Stands outside the table because a negative count there selects the one-argument form.
    EXPECT_TRUE(s.Mid(2, -4).IsEmpty());
}

TEST(ChaineTest, FindAndFindOneOf) {
    const Chaine s("Hello, World");
    struct Case {
        char c;
        bool noCase;
        std::uint32_t start;
        int expected;
    } cases[] = {
        {'o', false, 0, 4},   {'o', false, 5, 8},  {'O', false, 0, -1}, {'O', true, 0, 4},
        {'w', true, 0, 7},    {'\0', false, 0, 12}, {'\0', false, 12, 12}, {'d', false, 12, -1},
        {'\0', false, 13, -1}, {'H', false, 13, -1}, {'H', false, 1, -1},
    };
    // Find treats the terminator as part of the range: '\0' is found at index 12, the length, even
    // when the search starts there. A start of 13 lies past it and gives -1 before anything is
    // read as a match.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c << " " << c.noCase << " " << c.start);
        EXPECT_EQ(s.Find(c.c, c.noCase, c.start), c.expected);
    }
    EXPECT_EQ(Chaine("\xE9t\xC9").Find('\xC9', true, 0), 0);  // é folds onto É

    EXPECT_EQ(s.FindOneOf(",W"), 5);
    EXPECT_EQ(s.FindOneOf(",W", 6), 7);
    EXPECT_EQ(s.FindOneOf("xyz"), -1);
    EXPECT_EQ(s.FindOneOf("d", 11), 11);
    EXPECT_EQ(s.FindOneOf("d", 12), -1);  // the terminator is not searched
    // A negative start counts as 0.
    EXPECT_EQ(s.FindOneOf("H", -5), 0);
    EXPECT_EQ(s.FindOneOf(""), -1);
}

TEST(ChaineTest, Trimming) {
    struct Case {
        const char* text;
        char c;
        const char* left;
        const char* right;
    } cases[] = {
        {"\r\r\r", '\r', "", ""},
        {"", '\r', "", ""},
        {"xxaxx", 'x', "axx", "xxa"},
        {"a", 'x', "a", "a"},
        {"\ra\r", '\r', "a\r", "\ra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Chaine l(c.text), r(c.text);
        l.TrimLeft(c.c);
        r.TrimRight(c.c);
        EXPECT_EQ(Str(l), c.left);
        EXPECT_EQ(Str(r), c.right);
    }
    // A string that does not start with c keeps its block.
    Chaine keep("abc");
    const char* before = keep.Text();
    keep.TrimLeft('x');
    keep.TrimRight('x');
    EXPECT_EQ(keep.Text(), before);
}

TEST(ChaineTest, Remove) {
    struct Case {
        const char* text;
        char c;
        const char* expected;
    } cases[] = {{" 1 2 ", ' ', "12"}, {"   ", ' ', ""}, {"abc", ' ', "abc"}, {"aXbXc", 'X', "abc"}};
    for (const Case& c : cases) {
        Chaine s(c.text);
        // The second holder forces Remove to work on a private copy; filtering the shared block in
        // place would change this text as well.
        Chaine shared(s);
        s.Remove(c.c);
        EXPECT_EQ(Str(s), c.expected) << c.text;
        EXPECT_EQ(Str(shared), c.text);
    }
    Chaine longer = Repeat('a', 100) + " " + Repeat('b', 100);
    longer.Remove(' ');
    EXPECT_EQ(longer.Length(), 200u);
    // strlen agreeing with Length() shows that the terminator moved down with the text, from index
    // 201 to 200.
    EXPECT_EQ(std::strlen(longer.Text()), 200u);
}

TEST(ChaineTest, CaseInsensitiveEqualityAndOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // CompareNoCase(a, b)
    } cases[] = {
        {"abc", "ABC", 0},
        {"\xE9", "\xC9", 0},          // é and É
        {"\xE1", "\xC0", 0},          // á folds to À
        {"\xE1", "\xE0", 0},          // ... and so equals à
        {"\xE1", "\xC1", -1},         // ... but not Á
        {"\xC9", "A", -1},            // É (negative as a signed byte) before A
        {"ABC", "ABC\xC9", 1},        // the terminator takes part
        {"ABC", "ABCD", -1},
        {"abd", "ABC", 1},
        {"\xFF", "\x9F", 1},          // ÿ folds to itself
        {"\xF0", "\xD0", 1},          // ð does not fold
        {"", "", 0},
        {"", "a", -1},
        {"", "\xC9", 1},
    };
    // Bytes are folded, then compared as signed values. É is 0xC9, or -55, so it sorts before 'A'
    // at 65 and even before the terminator at 0, which is why "ABC" comes after "ABC\xC9".
    // Swapping the operands must flip the sign, and equality must agree with an order of 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        const Chaine a(c.a), b(c.b);
        EXPECT_EQ(a.CompareNoCase(b), c.order);
        EXPECT_EQ(b.CompareNoCase(a), -c.order);
        EXPECT_EQ(a.EqualsNoCase(b), c.order == 0);
        EXPECT_EQ(a.Equals(b), std::strcmp(c.a, c.b) == 0);
    }
    // Long strings that differ only in case past the first words.
    const Chaine x = Repeat('a', 40) + "q" + Repeat('z', 30);
    const Chaine y = Repeat('a', 40) + "Q" + Repeat('Z', 30);
    EXPECT_TRUE(x.EqualsNoCase(y));
    EXPECT_FALSE(x.Equals(y));
    // Only the last byte differs beyond case, so a comparison that stopped early would wrongly
    // report equality.
    EXPECT_FALSE((x + "1").EqualsNoCase(y + "2"));
}

TEST(ChaineTest, ConcatenationAlwaysMakesAFreshBlock) {
    const Chaine a("left"), empty;
    const Chaine sum = a + empty;
    EXPECT_NE(sum.Text(), a.Text());
    EXPECT_EQ(Str(sum), "left");
    EXPECT_EQ(Str(a + Chaine("right")), "leftright");
    EXPECT_EQ(Str(a + "!"), "left!");
    EXPECT_EQ(Str("<" + a), "<left");
    EXPECT_EQ(Str(a + 'x'), "leftx");
    // A null pointer adds nothing and the result shares a's block, unlike the empty Chaine above,
    // which still produces a new one.
    const Chaine same = a + static_cast<const char*>(nullptr);
    EXPECT_EQ(same.Text(), a.Text());
    EXPECT_EQ(Str(Repeat('a', 40) + Repeat('b', 40)).size(), 80u);
}

TEST(ChaineTest, SelfAppendAndAppendPair) {
    Chaine s("ab");
    // The source is the string being changed. Here the doubled text still fits the slot; t below
    // grows from 70 to 140 characters and needs a larger block, so the old text must stay readable
    // until it is copied.
    s += s;
    EXPECT_EQ(Str(s), "abab");
    Chaine t = Repeat('x', 70);
    t += t;
    EXPECT_EQ(t.Length(), 140u);
    Chaine u("u");
    // Both pieces go after the existing text, and the first is read at its original length: "u",
    // then "u", then "-v".
    u.Append(u, Chaine("-v"));
    EXPECT_EQ(Str(u), "uu-v");
}

TEST(ChaineTest, ResizeFollowsTheGrowthRule) {
    // (initial length, appended length) -> capacity afterwards.
    struct Case {
        std::uint32_t initial, appended, capacity;
    } cases[] = {
        {10, 20, 64},                  // still fits the private slot
        {10, 54, 65},                  // length word 65 < 256: exact, odd heap
        {10, 245, (256 + 32768) | 1},  // length word 256 >= 2 x 64: request + 32768
        {200, 100, 403},               // 301 < 2 x 201: doubles
        {100, 300, 33169},             // 401 >= 2 x 101: request + 32768
        {40000, 10, 40011 + 32768},    // old capacity beyond 32768
    };
    // The length word after the append is initial + appended + 1, and a heap capacity is made odd.
    // For 200 + 100 it is 301, below 2 x 201, so the capacity doubles to 402 and becomes 403. For
    // 10 + 245 it is 256, so 256 + 32768 = 33024 becomes 33025.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "+" << c.appended);
        Chaine s = Repeat('a', c.initial);
        s += Repeat('b', c.appended);
        EXPECT_EQ(Capacity(s), c.capacity);
        EXPECT_EQ(s.Length(), c.initial + c.appended);
        EXPECT_EQ(s.Text()[c.initial + c.appended], '\0');
    }
}

TEST(ChaineTest, BufferProtocol) {
    Chaine s("abc");
    const Chaine shared(s);
    // GetBuffer first parts s from shared, since the caller will write through the pointer. Until
    // ReleaseBuffer the length is the requested 10, whatever the bytes hold.
    char* p = s.GetBuffer(10);
    EXPECT_EQ(s.Length(), 10u);
    EXPECT_EQ(p[10], '\0');
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    // Eight bytes include the terminator, which ReleaseBuffer without an argument needs to find
    // the new length of 7.
    std::memcpy(p, "written", 8);
    s.ReleaseBuffer();
    EXPECT_EQ(Str(s), "written");
    EXPECT_EQ(Str(shared), "abc");
    EXPECT_TRUE(s.Block()->IsPoolSlot());
    EXPECT_EQ(s.Block()->lengthWord, 8u);

    p = s.GetBuffer(2);  // shorter than the text: the text stays
    EXPECT_EQ(s.Length(), 7u);
    s.ReleaseBuffer(2);
    EXPECT_EQ(Str(s), "wr");

    s.GetBuffer(5);
    s.ReleaseBuffer(0);
    EXPECT_TRUE(s.IsEmpty());
    // Releasing to length 0 puts the string back on the shared empty block instead of keeping its
    // buffer.
    EXPECT_EQ(s.Text(), Chaine().Text());

    // A length past the buffer is cut to it; a zero byte inside ends the text.
    Chaine t("xy");
    p = t.GetBuffer(4);
    std::memcpy(p, "ab\0d", 4);
    t.ReleaseBuffer(4);
    EXPECT_EQ(Str(t), "ab");
    Chaine u("12345");
    // Asking for 0 leaves the five characters in place, so the release with 1000 is cut to 5.
    u.GetBuffer(0);
    u.ReleaseBuffer(1000);
    EXPECT_EQ(Str(u), "12345");

    // A large buffer released to a short text ends up in a pool slot.
    Chaine big;
    p = big.GetEmptyBuffer(500);
    std::memcpy(p, "short", 6);
    big.ReleaseBuffer();
    EXPECT_EQ(Str(big), "short");
    EXPECT_EQ(Capacity(big), 64u);
}

TEST(ChaineTest, BytesConstructorStopsAtAZeroByte) {
    // The length is an upper limit; a zero byte before it ends the text, which keeps strlen and
    // Length() in step.
    EXPECT_EQ(Str(Chaine("ab\0cd", 5)), "ab");
    EXPECT_EQ(Str(Chaine("abcd", 2)), "ab");
    EXPECT_EQ(Str(Chaine("\xC9t\xE9", 3)), "\xC9t\xE9");
}

TEST(ChaineTest, EqualityOperatorsCompareText) {
    const Chaine a("abc");
    EXPECT_TRUE(a == "abc");
    EXPECT_TRUE("abc" == a);
    EXPECT_FALSE(a == "abcd");
    EXPECT_TRUE(a == Chaine("abc"));
    // A null pointer compares as an empty text.
    EXPECT_TRUE(Chaine() == static_cast<const char*>(nullptr));
}

// The loader is a plain function, so it reports its calls through these globals.
bool g_loaderCalled = false;
std::uint32_t g_loadedId = 0;

bool TestLoader(Chaine& target, std::uint32_t id) {
    g_loaderCalled = true;
    g_loadedId = id;
    // 404 plays the failing id: the loader is called, returns false, and the string stays empty.
    if (id == 404) return false;
    target = "resource text";
    return true;
}

TEST(ChaineTest, ResourceIdsGoThroughTheStringLoader) {
    EXPECT_TRUE(Chaine(MakeResourceId(13700)).IsEmpty());  // no resources in this program

    const StringLoader previous = GetStringLoader();
    SetStringLoader(&TestLoader);
    struct Case {
        std::uint16_t id;
        bool called;
        const char* text;
    } cases[] = {{13700, true, "resource text"}, {404, true, ""}, {0, false, ""}};
    for (const Case& c : cases) {
        // Cleared for each case, or id 0, for which the loader must not run, would still see the
        // flag set by the case before.
        g_loaderCalled = false;
        const Chaine s(MakeResourceId(c.id));
        EXPECT_EQ(g_loaderCalled, c.called) << c.id;
        // When the loader was not called, g_loadedId still holds the previous case's id and means
        // nothing.
        if (c.called) {
            EXPECT_EQ(g_loadedId, c.id);
        }
        EXPECT_EQ(Str(s), c.text);
    }
    SetStringLoader(previous);
}

TEST(ChaineTest, SlotsReturnToTheirPool) {
    BlockStorage& pool = BlockStorage::Current();
    const std::uint32_t before = pool.FreeSlots();
    {
        // 3 and 63 characters fit slots; 64 need 65 bytes with the terminator and go to the heap,
        // so the free count drops by two.
        Chaine a("one"), b = Repeat('x', 63), c = Repeat('y', 64);
        EXPECT_EQ(pool.FreeSlots(), before - 2);  // c is a heap block
    }
    EXPECT_EQ(pool.FreeSlots(), before);
}

}  // namespace
}  // namespace pylo
