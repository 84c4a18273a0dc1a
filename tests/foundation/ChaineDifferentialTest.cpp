// Chaine against std::string, under random operations.
//
// A pool of Chaine variables and a pool of std::string models go through the
// same operations; after every step each variable must hold exactly its
// model's bytes, and every block must be counted once for each variable that
// holds it. Variables are copied into each other all the time, so most blocks
// are shared: a change that leaks into another copy shows up as a mismatch on
// a variable the step never touched.
//
// The run is reproducible from its seed. PYLO_SEED adds one more seed to the
// fixed list (decimal or 0x-prefixed hex).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/CaseFolding.h"
#include "foundation/Chaine.h"
#include "foundation/process/BlockStorage.h"
#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"

namespace pylo {
namespace {


constexpr int kStepsPerSeed = 3000;
constexpr std::size_t kVariables = 8;
// Past this a variable is refilled, so that appends cannot grow without end.
constexpr std::size_t kLengthCap = 70000;

using testing_support::Random;

// The bytes that fold onto each folded byte, for spelling a text in another case.
const std::array<std::vector<unsigned char>, 256>& FoldClasses() {
    static const auto classes = [] {
        std::array<std::vector<unsigned char>, 256> c;
        for (int b = 1; b < 256; ++b) c[FoldCase(static_cast<unsigned char>(b))].push_back(static_cast<unsigned char>(b));
        return c;
    }();
    return classes;
}

// --- the model ---------------------------------------------------------------

int Sign(int v) { return (v > 0) - (v < 0); }

signed char Folded(char c) { return static_cast<signed char>(FoldCase(static_cast<unsigned char>(c))); }

// Byte i of s, the terminator included.
char At(const std::string& s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

int ModelCompareNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const int x = Folded(At(a, i)), y = Folded(At(b, i));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool ModelEqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Folded(a[i]) != Folded(b[i])) return false;
    return true;
}

int ModelFind(const std::string& s, char c, bool noCase, std::uint32_t start) {
    for (std::size_t i = start; i <= s.size(); ++i) {
        const char b = At(s, i);
        if (noCase ? Folded(b) == Folded(c) : b == c) return static_cast<int>(i);
    }
    return -1;
}

int ModelFindOneOf(const std::string& s, const std::string& set, int start) {
    for (std::size_t i = static_cast<std::size_t>(std::max(start, 0)); i < s.size(); ++i)
        if (set.find(s[i]) != std::string::npos) return static_cast<int>(i);
    return -1;
}

std::string ModelLeft(const std::string& s, int n) {
    if (n <= 0) return {};
    return s.substr(0, std::min(static_cast<std::size_t>(n), s.size()));
}

std::string ModelMid(const std::string& s, int start, int count) {
    if (start < 0 || static_cast<std::size_t>(start) > s.size() || count < 0) return {};
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
}

std::string ModelTrimLeft(const std::string& s, char c) {
    std::size_t k = 0;
    while (k < s.size() && s[k] == c) ++k;
    return s.substr(k);
}

std::string ModelTrimRight(const std::string& s, char c) {
    std::size_t end = s.size();
    while (end > 0 && s[end - 1] == c) --end;
    return s.substr(0, end);
}

std::string ModelRemove(std::string s, char c) {
    s.erase(std::remove(s.begin(), s.end(), c), s.end());
    return s;
}

// A string ends at its first zero byte.
std::string UpToZero(const std::string& s) { return s.substr(0, s.find('\0')); }

// --- generated text ------------------------------------------------------------

// Lengths on both sides of the slot boundary (63 characters), of the exact
// resize regime (255 bytes) and a few longer ones.
constexpr std::uint32_t kLengths[] = {0, 1, 2, 62, 63, 64, 65, 127, 128, 254, 255, 256, 257, 300, 511, 1000, 2049};

// Letters with their other case, accented letters (0xE1 folds onto 0xC0; 0xF0,
// 0xF7, 0xFE and 0xFF fold onto themselves) and bytes around 0x80, where the
// signed order of folded bytes turns over.
constexpr char kCaseBytes[] = "aAbBzZ \x7F\x80\x9F\xC0\xE0\xE1\xC9\xE9\xD0\xF0\xD7\xF7\xDE\xFE\xFF";
// ASCII only, with the neighbours of both letter ranges: case-insensitive
// comparisons may take whole words of such text at once.
constexpr char kAsciiBytes[] = "aAzZmM@[`{09 ";
// Few distinct bytes, so that runs for the trims and hits for Remove are common.
constexpr char kFewBytes[] = "ab\xE9\xC9";

std::string RandomText(Random& r, std::uint32_t length) {
    std::string s(length, ' ');
    switch (r.Below(5)) {
        case 0:
            for (char& c : s) c = static_cast<char>(1 + r.Below(255));
            break;
        case 1:
            for (char& c : s) c = kCaseBytes[r.Below(sizeof kCaseBytes - 1)];
            break;
        case 2:
            for (char& c : s) c = kFewBytes[r.Below(sizeof kFewBytes - 1)];
            break;
        case 3:
            for (char& c : s) c = kAsciiBytes[r.Below(sizeof kAsciiBytes - 1)];
            break;
        default:
            // One byte over and over, now and then with another one in it:
            // the trims meet strings made only of the trimmed byte.
            std::fill(s.begin(), s.end(), kFewBytes[r.Below(sizeof kFewBytes - 1)]);
            if (length != 0 && r.OneIn(2)) s[r.Below(length)] = kCaseBytes[r.Below(sizeof kCaseBytes - 1)];
            break;
    }
    return s;
}

std::string RandomText(Random& r) { return RandomText(r, r.OneIn(3) ? r.Below(80) : r.Pick(kLengths)); }

// Another spelling of s under case folding, now and then one byte off so that
// the comparisons also meet near misses and prefixes.
std::string CaseVariant(Random& r, std::string s) {
    for (char& c : s) {
        const auto& cls = FoldClasses()[FoldCase(static_cast<unsigned char>(c))];
        c = static_cast<char>(cls[r.Below(static_cast<std::uint32_t>(cls.size()))]);
    }
    switch (r.Below(6)) {
        case 0:
            s += static_cast<char>(1 + r.Below(255));
            break;
        case 1:
            if (!s.empty()) s.pop_back();
            break;
        case 2:
            if (!s.empty()) s[r.Below(static_cast<std::uint32_t>(s.size()))] = static_cast<char>(1 + r.Below(255));
            break;
        default:
            break;
    }
    return s;
}

std::string Name(std::size_t i) { return "x" + std::to_string(i); }

// The block a moved-from string is left with, which is never counted.
const CharBlock* MovedFromBlock() {
    Chaine source("x");
    const Chaine taken(std::move(source));
    return source.Block();  // NOLINT(bugprone-use-after-move): that is the point
}

// Every variable against its model, and the sharing bookkeeping: a block that
// n variables hold has exactly n references (none is held anywhere else),
// except the shared empty block and the uncounted one of moved-from strings.
void ExpectPoolMatches(const std::vector<Chaine>& pool, const std::vector<std::string>& model) {
    const CharBlock* sharedEmpty = Chaine().Block();
    const CharBlock* movedFrom = MovedFromBlock();
    std::map<const CharBlock*, int> holders;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        SCOPED_TRACE(Name(i));
        const Chaine& s = pool[i];
        const std::string& m = model[i];
        ASSERT_EQ(s.Length(), m.size());
        ASSERT_EQ(s.IsEmpty(), m.empty());
        ASSERT_EQ(std::string(s.Text(), s.Length()), m);
        ASSERT_EQ(s.Text()[s.Length()], '\0');
        const CharBlock* b = s.Block();
        ASSERT_EQ(b->lengthWord, m.size() + 1);
        ASSERT_GE(b->capacity, b->lengthWord);
        if (b->IsPoolSlot()) {
            ASSERT_EQ(b->capacity, BlockStorage::kSlotSize);
        }
        if (b != sharedEmpty && b != movedFrom) ++holders[b];
    }
    for (const auto& [block, n] : holders) {
        const auto at = std::find_if(pool.begin(), pool.end(), [&, block = block](const Chaine& s) { return s.Block() == block; });
        ASSERT_EQ(block->refs.load(), n) << "block of " << Name(static_cast<std::size_t>(at - pool.begin()));
    }
}

// After ReleaseBuffer or Compact: the shared empty string, a pool slot, or a
// heap block of exactly the length.
void ExpectCompact(const Chaine& s) {
    if (s.IsEmpty()) {
        EXPECT_EQ(s.Block(), Chaine().Block());
    } else if (s.Length() < BlockStorage::kSlotSize) {
        EXPECT_TRUE(s.Block()->IsPoolSlot());
    } else {
        EXPECT_EQ(s.Block()->capacity, (s.Length() + 1) | 1u);
    }
}

// --- the session ---------------------------------------------------------------

class Session {
public:
    explicit Session(std::uint64_t seed) : r_(seed), pool_(kVariables), model_(kVariables) {}

    void Run() {
        testing_support::RunSteps(
            kStepsPerSeed, what_, [this] { Step(); }, [this] { ExpectPoolMatches(pool_, model_); });
    }

private:
    std::size_t Var() { return r_.Below(kVariables); }

    // Positions and counts around the ends of a string of the given length.
    int Near(std::size_t length) {
        const int n = static_cast<int>(length);
        const int choices[] = {INT_MIN, -2, -1, 0, 1, n - 1, n, n + 1, n + 2, INT_MAX,
                               static_cast<int>(r_.Below(static_cast<std::uint32_t>(length) + 1))};
        return r_.Pick(choices);
    }

    char SomeByte(const std::string& s) {
        if (!s.empty() && !r_.OneIn(4)) return s[r_.Below(static_cast<std::uint32_t>(s.size()))];
        return static_cast<char>(r_.Below(256));  // zero included
    }

    void Step() {
        // Appends only ever lengthen: refill a variable that got too long.
        for (std::size_t i = 0; i < kVariables; ++i) {
            if (model_[i].size() > kLengthCap) {
                model_[i] = RandomText(r_);
                pool_[i] = model_[i].c_str();
            }
        }
        switch (r_.Below(18)) {
            case 0: return AssignText();
            case 1: return Copy();
            case 2: return AssignVariant();
            case 3: return Concatenate();
            case 4: return AppendInPlace();
            case 5: return AppendTwo();
            case 6: return Left();
            case 7: return Mid();
            case 8: return Find();
            case 9: return FindOneOf();
            case 10: return Trim();
            case 11: return Buffer();
            case 12: return EmptyBuffer();
            case 13:
            case 14: return Compare();
            case 15: return Compact();
            case 16: return Grow();
            default: return Copy();
        }
    }

    void AssignText() {
        const std::size_t i = Var();
        std::string text = RandomText(r_);
        switch (r_.Below(3)) {
            case 0:
                what_ = Name(i) + " = Chaine(text)";
                pool_[i] = Chaine(text.c_str());
                break;
            case 1:
                what_ = Name(i) + " = text";
                pool_[i] = text.c_str();
                break;
            default: {
                // Counted bytes stop at a zero byte among them.
                if (r_.OneIn(2)) text.insert(r_.Below(static_cast<std::uint32_t>(text.size()) + 1), 1, '\0');
                what_ = Name(i) + " = Chaine(bytes, " + std::to_string(text.size()) + ")";
                pool_[i] = Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
                text = UpToZero(text);
                break;
            }
        }
        model_[i] = text;
    }

    void Copy() {
        const std::size_t i = Var(), j = Var();
        switch (r_.Below(3)) {
            case 0: {
                what_ = Name(i) + " = " + Name(j);
                const Chaine& source = pool_[j];  // j may be i
                pool_[i] = source;
                EXPECT_EQ(pool_[i].Block(), pool_[j].Block());
                break;
            }
            case 1: {
                what_ = "Chaine copy(" + Name(j) + "); " + Name(i) + " = move(copy)";
                Chaine copy(pool_[j]);
                EXPECT_EQ(copy.Block(), pool_[j].Block());
                pool_[i] = std::move(copy);
                break;
            }
            default: {
                what_ = "Chaine taken(move(" + Name(j) + ")); " + Name(i) + " = taken";
                Chaine taken(std::move(pool_[j]));
                EXPECT_TRUE(pool_[j].IsEmpty());
                pool_[i] = taken;
                model_[i] = model_[j];
                if (i != j) model_[j].clear();
                return;
            }
        }
        model_[i] = model_[j];
    }

    void AssignVariant() {
        const std::size_t i = Var(), j = Var();
        what_ = Name(i) + " = variant of " + Name(j);
        model_[i] = CaseVariant(r_, model_[j]);
        pool_[i] = Chaine(model_[i].c_str());
    }

    void Concatenate() {
        const std::size_t i = Var(), j = Var(), k = Var();
        const Chaine& a = pool_[j];
        const Chaine& b = pool_[k];
        switch (r_.Below(5)) {
            case 0: {
                what_ = Name(i) + " = " + Name(j) + " + " + Name(k);
                Chaine sum = a + b;
                if (!a.IsEmpty() || !b.IsEmpty()) {
                    EXPECT_NE(sum.Block(), a.Block());
                    EXPECT_NE(sum.Block(), b.Block());
                }
                model_[i] = model_[j] + model_[k];
                pool_[i] = std::move(sum);
                break;
            }
            case 1: {
                const std::string text = RandomText(r_);
                what_ = Name(i) + " = " + Name(j) + " + text";
                pool_[i] = a + text.c_str();
                model_[i] = model_[j] + text;
                break;
            }
            case 2: {
                const std::string text = RandomText(r_);
                what_ = Name(i) + " = text + " + Name(k);
                pool_[i] = text.c_str() + b;
                model_[i] = text + model_[k];
                break;
            }
            case 3: {
                const char c = static_cast<char>(r_.Below(256));
                what_ = Name(i) + " = " + Name(j) + " + char " + std::to_string(static_cast<unsigned char>(c));
                pool_[i] = a + c;
                model_[i] = c == '\0' ? model_[j] : model_[j] + c;
                break;
            }
            default: {
                what_ = Name(i) + " = " + Name(j) + " + nullptr";
                const char* none = nullptr;
                Chaine same = a + none;
                EXPECT_EQ(same.Block(), a.Block());
                pool_[i] = std::move(same);
                model_[i] = model_[j];
                break;
            }
        }
    }

    void AppendInPlace() {
        const std::size_t i = Var(), j = Var();
        switch (r_.Below(4)) {
            case 0: {
                what_ = Name(i) + " += " + Name(j);
                const std::string added = model_[j];  // j may be i
                pool_[i] += pool_[j];
                model_[i] += added;
                break;
            }
            case 1: {
                const std::string text = RandomText(r_);
                what_ = Name(i) + " += text";
                pool_[i] += text.c_str();
                model_[i] += text;
                break;
            }
            case 2: {
                const char c = static_cast<char>(r_.Below(256));
                what_ = Name(i) + " += char " + std::to_string(static_cast<unsigned char>(c));
                pool_[i] += c;
                if (c != '\0') model_[i] += c;
                break;
            }
            default: {
                what_ = Name(i) + " += nullptr";
                const char* none = nullptr;
                pool_[i] += none;
                break;
            }
        }
    }

    void AppendTwo() {
        const std::size_t i = Var(), j = Var(), k = Var();
        what_ = Name(i) + ".Append(" + Name(j) + ", " + Name(k) + ")";
        const std::string added = model_[j] + model_[k];
        pool_[i].Append(pool_[j], pool_[k]);
        model_[i] += added;
    }

    void Left() {
        const std::size_t i = Var(), j = Var();
        const int n = Near(model_[j].size());
        what_ = Name(i) + " = " + Name(j) + ".Left(" + std::to_string(n) + ")";
        Chaine left = pool_[j].Left(n);
        if (n > static_cast<int>(model_[j].size())) {
            EXPECT_EQ(left.Block(), pool_[j].Block());
        }
        model_[i] = ModelLeft(model_[j], n);
        pool_[i] = std::move(left);
    }

    void Mid() {
        const std::size_t i = Var(), j = Var();
        const int start = Near(model_[j].size());
        if (r_.OneIn(2)) {
            what_ = Name(i) + " = " + Name(j) + ".Mid(" + std::to_string(start) + ")";
            pool_[i] = pool_[j].Mid(start);
            model_[i] = ModelMid(model_[j], start, INT_MAX);
        } else {
            const std::size_t length = model_[j].size();
            const bool inside = start >= 0 && static_cast<std::size_t>(start) <= length;
            const int count = Near(inside ? length - static_cast<std::size_t>(start) : length);
            what_ = Name(i) + " = " + Name(j) + ".Mid(" + std::to_string(start) + ", " + std::to_string(count) + ")";
            pool_[i] = pool_[j].Mid(start, count);
            model_[i] = ModelMid(model_[j], start, count);
        }
    }

    void Find() {
        const std::size_t i = Var();
        const std::string& m = model_[i];
        const auto length = static_cast<std::uint32_t>(m.size());
        what_ = "Find in " + Name(i);
        for (int q = 0; q < 4; ++q) {
            const char c = SomeByte(m);
            const bool noCase = r_.OneIn(2);
            const std::uint32_t starts[] = {0, 1, r_.Below(length + 1), length, length + 1, length + 2, UINT32_MAX};
            const std::uint32_t start = r_.Pick(starts);
            EXPECT_EQ(pool_[i].Find(c, noCase, start), ModelFind(m, c, noCase, start))
                << Name(i) << ".Find(" << static_cast<int>(static_cast<unsigned char>(c)) << ", " << noCase << ", "
                << start << ")";
        }
        EXPECT_EQ(pool_[i].Find('\0'), static_cast<int>(length));
        EXPECT_EQ(pool_[i].Find('\0', true, length), static_cast<int>(length));
    }

    void FindOneOf() {
        const std::size_t i = Var(), j = Var();
        const std::string& m = model_[i];
        // A few bytes of another variable (or of this one) as the set.
        const std::string set = model_[j].substr(0, r_.Below(6));
        const int start = Near(m.size());
        what_ = Name(i) + ".FindOneOf(" + Name(j) + " prefix, " + std::to_string(start) + ")";
        EXPECT_EQ(pool_[i].FindOneOf(Chaine(set.c_str()), start), ModelFindOneOf(m, set, start));
    }

    void Trim() {
        const std::size_t i = Var();
        std::string& m = model_[i];
        // Mostly a byte at the end in question, so that the trims have work.
        char c = SomeByte(m);
        switch (r_.Below(3)) {
            case 0:
                if (!m.empty() && r_.OneIn(2)) c = m.front();
                what_ = Name(i) + ".TrimLeft(" + std::to_string(static_cast<unsigned char>(c)) + ")";
                pool_[i].TrimLeft(c);
                m = ModelTrimLeft(m, c);
                break;
            case 1:
                if (!m.empty() && r_.OneIn(2)) c = m.back();
                what_ = Name(i) + ".TrimRight(" + std::to_string(static_cast<unsigned char>(c)) + ")";
                pool_[i].TrimRight(c);
                m = ModelTrimRight(m, c);
                break;
            default:
                what_ = Name(i) + ".Remove(" + std::to_string(static_cast<unsigned char>(c)) + ")";
                pool_[i].Remove(c);
                m = ModelRemove(m, c);
                break;
        }
    }

    // Writes w random bytes at buf, now and then with a zero byte among them,
    // into both the buffer and `known`, the model of the buffer's start.
    void Scribble(char* buf, std::uint32_t w, std::string& known) {
        if (known.size() < w) known.resize(w);
        for (std::uint32_t k = 0; k < w; ++k) buf[k] = known[k] = static_cast<char>(1 + r_.Below(255));
        if (w != 0 && r_.OneIn(4)) {
            const std::uint32_t q = r_.Below(w);
            buf[q] = known[q] = '\0';
        }
    }

    // Ends a buffer session on s, whose first known.size() bytes are `known`
    // and whose buffer is `total` characters long, then checks the result.
    void Release(Chaine& s, char* buf, std::uint32_t total, const std::string& known, std::string& m) {
        if (r_.OneIn(3)) {
            const auto z = r_.Below(static_cast<std::uint32_t>(known.size()) + 1);
            if (z < total) buf[z] = '\0';
            what_ += ", ReleaseBuffer() at " + std::to_string(z);
            s.ReleaseBuffer();
            m = UpToZero(known.substr(0, z));
        } else {
            const auto k = r_.Below(static_cast<std::uint32_t>(known.size()) + 1);
            what_ += ", ReleaseBuffer(" + std::to_string(k) + ")";
            s.ReleaseBuffer(static_cast<int>(k));
            m = UpToZero(known.substr(0, k));
        }
        ExpectCompact(s);
    }

    void Buffer() {
        const std::size_t i = Var();
        std::string& m = model_[i];
        const auto length = static_cast<std::uint32_t>(m.size());
        const std::uint32_t sizes[] = {0, length / 2, length == 0 ? 0 : length - 1, length, length + 1, 62, 63, 64, 65,
                                       255, 256, r_.Below(400)};
        const std::uint32_t n = r_.Pick(sizes);
        what_ = Name(i) + ".GetBuffer(" + std::to_string(n) + ")";
        Chaine& s = pool_[i];
        char* buf = s.GetBuffer(n);
        // The characters are kept; a shorter string is lengthened to n.
        const std::uint32_t total = std::max(length, n);
        ASSERT_EQ(s.Length(), total);
        ASSERT_EQ(s.Block()->refs.load(), 1);
        ASSERT_GE(s.Block()->capacity, total + 1);
        ASSERT_EQ(std::memcmp(buf, m.data(), length), 0);
        ASSERT_EQ(buf[total], '\0');
        std::string known = m;
        Scribble(buf, r_.Below(total + 1), known);
        Release(s, buf, total, known, m);
    }

    void EmptyBuffer() {
        const std::size_t i = Var();
        const std::uint32_t sizes[] = {0, 1, 62, 63, 64, 65, 255, 256, r_.Below(400)};
        const std::uint32_t n = r_.Pick(sizes);
        what_ = Name(i) + ".GetEmptyBuffer(" + std::to_string(n) + ")";
        Chaine& s = pool_[i];
        char* buf = s.GetEmptyBuffer(n);
        ASSERT_EQ(s.Block()->refs.load(), 1);
        ASSERT_GE(s.Block()->capacity, n + 1);
        ASSERT_EQ(buf[n], '\0');
        std::string known;
        Scribble(buf, r_.Below(n + 1), known);
        Release(s, buf, n, known, model_[i]);
    }

    void Compare() {
        const std::size_t i = Var();
        if (r_.OneIn(2)) {
            const std::size_t j = Var();
            what_ = "compare " + Name(i) + " with " + Name(j);
            return CompareTexts(pool_[i], model_[i], pool_[j], model_[j]);
        }
        // Against another spelling of the same text, one byte off or not,
        // so that the comparison runs deep before it finds a difference.
        std::string variant = CaseVariant(r_, model_[i]);
        if (!variant.empty() && r_.OneIn(2)) {
            const auto size = static_cast<std::uint32_t>(variant.size());
            // Mostly a byte of the text itself, so that ASCII text stays ASCII.
            variant[r_.Below(size)] = r_.OneIn(2) ? variant[r_.Below(size)] : static_cast<char>(1 + r_.Below(255));
        }
        what_ = "compare " + Name(i) + " with a variant of it";
        CompareTexts(pool_[i], model_[i], Chaine(variant.c_str()), variant);
    }

    static void CompareTexts(const Chaine& a, const std::string& ma, const Chaine& b, const std::string& mb) {
        EXPECT_EQ(a.Equals(b), ma == mb);
        EXPECT_EQ(a == b, ma == mb);
        EXPECT_EQ(a == mb.c_str(), ma == mb);
        EXPECT_EQ(a.EqualsNoCase(b), ModelEqualsNoCase(ma, mb));
        const int c = a.CompareNoCase(b);
        EXPECT_EQ(c, ModelCompareNoCase(ma, mb));
        EXPECT_EQ(Sign(b.CompareNoCase(a)), -c);
        EXPECT_EQ(c == 0, a.EqualsNoCase(b));
    }

    void Compact() {
        const std::size_t i = Var();
        what_ = Name(i) + ".Compact()";
        pool_[i].Compact();
        if (!pool_[i].IsEmpty()) ExpectCompact(pool_[i]);
    }

    // Appends in small pieces up to a length where the resize rule changes:
    // exact below 256 bytes, doubling up to 32 KiB, then 32 KiB at a time.
    void Grow() {
        const std::size_t i = Var();
        const std::uint32_t targets[] = {255, 256, 1024, 32767, 32768, 40000};
        const std::uint32_t target = r_.Pick(targets);
        what_ = "grow " + Name(i) + " to " + std::to_string(target);
        while (model_[i].size() < target) {
            if (r_.OneIn(2)) {
                const char c = static_cast<char>(1 + r_.Below(255));
                pool_[i] += c;
                model_[i] += c;
            } else {
                const std::string piece = RandomText(r_, 1 + r_.Below(300));
                pool_[i] += piece.c_str();
                model_[i] += piece;
            }
            const CharBlock* b = pool_[i].Block();
            ASSERT_GE(b->capacity, b->lengthWord);
        }
    }

    Random r_;
    std::vector<Chaine> pool_;
    std::vector<std::string> model_;
    std::string what_;
};

class ChaineDifferential : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ChaineDifferential, RandomOperationsMatchStdString) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " (rerun with PYLO_SEED)");
    Session(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaineDifferential, ::testing::ValuesIn(testing_support::TestSeeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return "seed_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace pylo
