// The sorted maps and PTableau against the standard containers, under random
// operations.
//
// Each session keeps a pool of containers and a pool of std:: models, applies
// the same operations to both and compares every container with its model
// after every step. Containers are copied into each other all the time, so
// most storages are shared: a change that reaches a copy it should have left
// alone shows up on a container the step never touched.
//
// The run is reproducible from its seed. PYLO_SEED adds one more seed to the
// fixed list (decimal or 0x-prefixed hex).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"
#include "foundation/CaseFolding.h"
#include "foundation/Chaine.h"
#include "foundation/FDictionnaryNoCase.h"
#include "foundation/FSortedMap.h"
#include "foundation/PTableau.h"

namespace pylo {
namespace {



using testing_support::Random;

std::string Text(const Chaine& s) { return std::string(s.Text(), s.Length()); }

std::string Name(std::size_t i) { return "#" + std::to_string(i); }

// Letters with their other case and the neighbours of the letter ranges,
// accented letters (0xE1 folds onto 0xC0; 0xF0, 0xF7, 0xFE and 0xFF fold onto
// themselves) and bytes on both sides of 0x80, where the signed order of
// folded bytes turns over. Few bytes and short keys,
// so that keys are often prefixes of each other.
constexpr char kKeyBytes[] = "aAbBeEzZ@[`{_0~\x7F\x80\x9F\xC0\xE0\xE1\xC9\xE9\xD0\xF0\xD7\xF7\xDE\xFE\xFF";

std::string RandomKey(Random& r) {
    std::string key(r.Below(5u), ' ');
    for (char& c : key) c = kKeyBytes[r.Below(sizeof kKeyBytes - 1)];
    return key;
}

// Values on both sides of the slot boundary (63 characters).
std::string RandomValue(Random& r) {
    const std::uint32_t lengths[] = {0, 1, 5, 63, 64, r.Below(100u)};
    std::string value(r.Pick(lengths), ' ');
    for (char& c : value) c = static_cast<char>(1 + r.Below(255u));
    return value;
}

// Another spelling of key under case folding.
std::string CaseVariant(Random& r, std::string key) {
    for (char& c : key) {
        std::vector<char> same;
        for (int b = 1; b < 256; ++b)
            if (FoldCase(static_cast<unsigned char>(b)) == FoldCase(static_cast<unsigned char>(c)))
                same.push_back(static_cast<char>(b));
        c = same[r.Below(same.size())];
    }
    return key;
}

// --- the sorted maps -------------------------------------------------------------

// The order of FDictionnaryNoCase: folded bytes compared as signed 8-bit
// values, the terminator included.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size()) + 1;
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = static_cast<signed char>(FoldCase(i < a.size() ? static_cast<unsigned char>(a[i]) : 0));
            const auto y = static_cast<signed char>(FoldCase(i < b.size() ? static_cast<unsigned char>(b[i]) : 0));
            if (x != y) return x < y;
        }
        return false;
    }
};

// The order of FSortedMap<Chaine, V>: unsigned bytes, as strcmp.
struct BytesLess {
    bool operator()(const std::string& a, const std::string& b) const { return std::strcmp(a.c_str(), b.c_str()) < 0; }
};

template <class Map, class Less>
class MapSession {
public:
    using Model = std::map<std::string, std::string, Less>;

    explicit MapSession(std::uint64_t seed) : r_(seed), maps_(kMaps), models_(kMaps) {}

    void Run() {
        testing_support::RunSteps(kSteps, what_, [this] { Step(); }, [this] {
            for (std::size_t i = 0; i < kMaps; ++i) {
                ASSERT_NO_FATAL_FAILURE(ExpectMatches(i));
            }
        });
    }

private:
    static constexpr int kSteps = 2500;
    static constexpr std::size_t kMaps = 4;
    // Beyond this, insertions give way to removals.
    static constexpr std::size_t kLargeMap = 120;

    static int IndexIn(const Model& model, typename Model::const_iterator it) {
        return it == model.end() ? -1 : static_cast<int>(std::distance(model.begin(), it));
    }

    // The cursor names an entry or nothing.
    static void ExpectCursorValid(const Map& map) {
        EXPECT_GE(map.Cursor(), -1);
        EXPECT_LT(map.Cursor(), static_cast<int>(map.Count()));
    }

    void ExpectMatches(std::size_t i) {
        SCOPED_TRACE("map " + Name(i));
        const Map& map = maps_[i];
        const Model& model = models_[i];
        ASSERT_EQ(map.Count(), model.size());
        ASSERT_EQ(map.IsEmpty(), model.empty());
        auto expected = model.begin();
        std::uint32_t index = 0;
        for (const auto& entry : map) {
            // Keys are compared byte for byte: the spelling kept matters.
            ASSERT_EQ(Text(entry.key), expected->first) << "entry " << index;
            ASSERT_EQ(Text(entry.value), expected->second) << "entry " << index;
            ASSERT_EQ(&entry, &map.EntryAt(index));
            ++expected;
            ++index;
        }
        ASSERT_EQ(index, model.size());
        ExpectCursorValid(map);
    }

    std::size_t Which() { return r_.Below(kMaps); }

    // Mostly a key of the model, as stored or in another spelling, else a
    // fresh one.
    std::string SomeKey(const Model& model) {
        if (model.empty() || r_.OneIn(3)) return RandomKey(r_);
        std::string key = std::next(model.begin(), r_.Below(model.size()))->first;
        return r_.OneIn(2) ? CaseVariant(r_, key) : key;
    }

    void Step() {
        const std::size_t i = Which();
        Map& map = maps_[i];
        Model& model = models_[i];
        // Insertions outweigh removals until the map is large, then the
        // other way round, so that the searches work on maps of every size.
        const bool large = model.size() > kLargeMap;
        switch (r_.Below(20u)) {
            case 0:
            case 1:
            case 2:
            case 3: return large ? RemoveAt(i, map, model) : Assign(i, map, model);
            case 4: return large ? RemoveAt(i, map, model) : Fill(i, map, model);
            case 5:
            case 6: return large ? RemoveAt(i, map, model) : FindOrInsert(i, map, model);
            case 7:
            case 8: return Find(i, map, model);
            case 9:
            case 10: return InsertPosition(i, map, model);
            case 11: return ConstLookups(i, map, model);
            case 12:
            case 13: return Rename(i, map, model);
            case 14: return RemoveAt(i, map, model);
            case 15: return WriteValue(i, map, model);
            case 16: return Copy(i);
            case 17: return CompareKeys(i, map, model);
            default:
                if (r_.OneIn(40)) {
                    what_ = Name(i) + ".RemoveAll()";
                    map.RemoveAll();
                    model.clear();
                    EXPECT_EQ(map.Cursor(), -1);
                    return;
                }
                return large ? RemoveAt(i, map, model) : Assign(i, map, model);
        }
    }

    void Assign(std::size_t i, Map& map, Model& model) {
        const std::string key = SomeKey(model), value = RandomValue(r_);
        what_ = Name(i) + "[key] = value";
        map[Chaine(key.c_str())] = Chaine(value.c_str());
        model[key] = value;
        EXPECT_EQ(map.Cursor(), IndexIn(model, model.find(key)));
    }

    // Several fresh keys in a row.
    void Fill(std::size_t i, Map& map, Model& model) {
        const std::uint32_t n = 1 + r_.Below(30u);
        what_ = "fill " + Name(i) + " with " + std::to_string(n) + " keys";
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::string key = RandomKey(r_), value = RandomValue(r_);
            map[Chaine(key.c_str())] = Chaine(value.c_str());
            model[key] = value;
        }
    }

    void Find(std::size_t i, Map& map, Model& model) {
        const std::string key = SomeKey(model);
        // Modes other than 3 and 4 behave as kExact.
        const int modes[] = {Map::kExact, Map::kExact, 1, 2, 5, -1};
        const int mode = r_.Pick(modes);
        what_ = Name(i) + ".Find(key, " + std::to_string(mode) + ")";
        const int expected = IndexIn(model, model.find(key));
        EXPECT_EQ(map.Find(Chaine(key.c_str()), mode), expected);
        EXPECT_EQ(map.Cursor(), expected);
    }

    void FindOrInsert(std::size_t i, Map& map, Model& model) {
        const std::string key = SomeKey(model);
        what_ = Name(i) + ".Find(key, kFindOrInsert)";
        model.try_emplace(key);
        const int expected = IndexIn(model, model.find(key));
        EXPECT_EQ(map.Find(Chaine(key.c_str()), Map::kFindOrInsert), expected);
        EXPECT_EQ(map.Cursor(), expected);
    }

    void InsertPosition(std::size_t i, Map& map, Model& model) {
        const std::string key = SomeKey(model);
        what_ = Name(i) + ".Find(key, kInsertPosition)";
        const auto expected = static_cast<int>(std::distance(model.begin(), model.lower_bound(key)));
        EXPECT_EQ(map.Find(Chaine(key.c_str()), Map::kInsertPosition), expected);
        // The cursor names the position, or the last entry for the end.
        const int last = static_cast<int>(model.size()) - 1;
        EXPECT_EQ(map.Cursor(), std::min(expected, last));
    }

    void ConstLookups(std::size_t i, const Map& map, const Model& model) {
        const std::string key = SomeKey(model);
        what_ = "const lookups in " + Name(i);
        const Chaine k(key.c_str());
        const auto it = model.find(key);
        EXPECT_EQ(map.IndexOf(k), IndexIn(model, it));
        EXPECT_EQ(map.Contains(k), it != model.end());
        const Chaine* value = map.Lookup(k);
        ASSERT_EQ(value != nullptr, it != model.end());
        if (value != nullptr) {
            EXPECT_EQ(Text(*value), it->second);
        }
    }

    void Rename(std::size_t i, Map& map, Model& model) {
        const std::string from = SomeKey(model);
        const std::string to = r_.OneIn(3) ? SomeKey(model) : RandomKey(r_);
        what_ = Name(i) + ".RenameKey(old, new)";
        const auto old = model.find(from);
        const bool expected = old != model.end() && model.find(to) == model.end();
        EXPECT_EQ(map.RenameKey(Chaine(from.c_str()), Chaine(to.c_str())), expected);
        if (expected) {
            const std::string value = old->second;
            model.erase(old);
            model.emplace(to, value);
        }
    }

    void RemoveAt(std::size_t i, Map& map, Model& model) {
        if (model.empty()) return Assign(i, map, model);
        const std::uint32_t at = r_.Below(model.size());
        what_ = Name(i) + ".RemoveAt(" + std::to_string(at) + ")";
        map.RemoveAt(at);
        model.erase(std::next(model.begin(), at));
        EXPECT_EQ(map.Cursor(), -1);
    }

    void WriteValue(std::size_t i, Map& map, Model& model) {
        if (model.empty()) return Assign(i, map, model);
        const std::uint32_t at = r_.Below(model.size());
        const std::string value = RandomValue(r_);
        what_ = Name(i) + ".ValueAt(" + std::to_string(at) + ") = value";
        map.ValueAt(at) = Chaine(value.c_str());
        std::next(model.begin(), at)->second = value;
    }

    void Copy(std::size_t i) {
        const std::size_t j = Which();
        if (r_.OneIn(2)) {
            what_ = Name(i) + " = " + Name(j);
            const Map& source = maps_[j];  // j may be i
            maps_[i] = source;
        } else {
            what_ = Name(i) + " = Map(" + Name(j) + ")";
            maps_[i] = Map(maps_[j]);
        }
        models_[i] = models_[j];
    }

    void CompareKeys(std::size_t i, const Map& map, const Model& model) {
        const std::string a = SomeKey(model), b = SomeKey(model);
        what_ = Name(i) + ".CompareKeys(a, b)";
        const int c = map.CompareKeys(Chaine(a.c_str()), Chaine(b.c_str()));
        const Less less;
        EXPECT_EQ(c < 0, less(a, b));
        EXPECT_EQ(c > 0, less(b, a));
    }

    Random r_;
    std::vector<Map> maps_;
    std::vector<Model> models_;
    std::string what_;
};

class SortedMapDifferential : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SortedMapDifferential, DictionaryNoCaseMatchesStdMap) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " (rerun with PYLO_SEED)");
    MapSession<FDictionnaryNoCase<Chaine>, NoCaseLess>(GetParam()).Run();
}

TEST_P(SortedMapDifferential, CaseSensitiveMapMatchesStdMap) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " (rerun with PYLO_SEED)");
    MapSession<FSortedMap<Chaine, Chaine>, BytesLess>(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SortedMapDifferential, ::testing::ValuesIn(testing_support::TestSeeds()), testing_support::SeedName);

// --- PTableau ----------------------------------------------------------------------

// What a session needs to know of an element type: how to make a value and
// what its model is.
template <class T>
struct Elements;

template <>
struct Elements<int> {
    using Model = int;
    static int Make(Random& r) { return static_cast<int>(r.Below(2000u)) - 1000; }
    static Model ToModel(int v) { return v; }
};

template <>
struct Elements<Chaine> {
    using Model = std::string;
    static Chaine Make(Random& r) {
        if (r.OneIn(4)) return Chaine();
        return Chaine(RandomValue(r).c_str());
    }
    static Model ToModel(const Chaine& v) { return Text(v); }
};

template <class T>
class ArraySession {
public:
    using Model = typename Elements<T>::Model;

    explicit ArraySession(std::uint64_t seed) : r_(seed), arrays_(kArrays), models_(kArrays) {}

    void Run() { testing_support::RunSteps(kSteps, what_, [this] { Step(); }, [this] { ExpectMatches(); }); }

private:
    static constexpr int kSteps = 2500;
    static constexpr std::size_t kArrays = 5;
    // Beyond this, insertions give way to removals.
    static constexpr std::size_t kLargeArray = 200;

    // One edit of an array, applied alike to the model and to the record of
    // element addresses.
    struct Edit {
        enum Kind { kInsert, kRemove, kMove, kWrite } kind;
        std::uint32_t pos;
        std::uint32_t n;  // kInsert, kRemove: count; kMove: destination
    };

    template <class U>
    static void Mirror(std::vector<U>& v, const Edit& e, const U& fill) {
        const auto size = static_cast<std::uint32_t>(v.size());
        switch (e.kind) {
            case Edit::kInsert:
                v.insert(v.begin() + std::min(e.pos, size), e.n, fill);
                break;
            case Edit::kRemove:
                if (e.pos < size) v.erase(v.begin() + e.pos, v.begin() + std::min(size, e.pos + e.n));
                break;
            case Edit::kMove: {
                const U moving = v[e.pos];
                v.erase(v.begin() + e.pos);
                v.insert(v.begin() + e.n, moving);
                break;
            }
            case Edit::kWrite:
                break;
        }
    }

    void ExpectMatches() {
        for (std::size_t i = 0; i < kArrays; ++i) {
            SCOPED_TRACE("array " + Name(i));
            const PTableau<T>& a = arrays_[i];
            const std::vector<Model>& m = models_[i];
            ASSERT_EQ(a.Size(), m.size());
            ASSERT_EQ(a.IsEmpty(), m.empty());
            std::uint32_t k = 0;
            for (const T& element : a) {
                ASSERT_EQ(Elements<T>::ToModel(element), m[k]) << "element " << k;
                ASSERT_EQ(&element, &a[k]);
                ++k;
            }
            ASSERT_EQ(k, m.size());
        }
        // The share count of a storage is the number of further arrays holding it.
        std::map<const MiniConAArray*, std::uint32_t> holders;
        for (const PTableau<T>& a : arrays_)
            if (a.Storage() != nullptr) ++holders[a.Storage()];
        for (const PTableau<T>& a : arrays_) {
            if (a.Storage() != nullptr) {
                ASSERT_EQ(a.ShareCount() + 1, holders[a.Storage()]);
            }
        }
        if constexpr (std::is_same_v<T, Chaine>) ExpectElementReferences(holders);
    }

    // Each storage holds one reference to the block of each of its elements,
    // however many arrays share it; nothing else holds the blocks. The shared
    // empty block and the uncounted one of moved-from strings are left out.
    void ExpectElementReferences(const std::map<const MiniConAArray*, std::uint32_t>& storages) {
        const CharBlock* sharedEmpty = Chaine().Block();
        Chaine source("x");
        const Chaine taken(std::move(source));
        const CharBlock* movedFrom = source.Block();  // NOLINT(bugprone-use-after-move)
        std::map<const CharBlock*, int> refs;
        for (const auto& [storage, count] : storages) {
            for (std::uint32_t k = 0; k < storage->count; ++k) {
                const CharBlock* b = static_cast<const Chaine*>(storage->table[k])->Block();
                if (b != sharedEmpty && b != movedFrom) ++refs[b];
            }
        }
        for (const auto& [block, n] : refs) ASSERT_EQ(block->refs.load(), n);
    }

    std::size_t Which() { return r_.Below(kArrays); }

    void Step() {
        const std::size_t i = Which();
        PTableau<T>& a = arrays_[i];
        std::vector<Model>& m = models_[i];
        const auto size = static_cast<std::uint32_t>(m.size());
        const bool large = size > kLargeArray;

        // Elements of an array that shares nothing stay where they are.
        std::vector<const T*> where;
        if (a.ShareCount() == 0)
            for (const T& element : a) where.push_back(&element);

        Edit edit{Edit::kWrite, 0, 0};
        switch (r_.Below(12u)) {
            case 0: {
                const T value = Elements<T>::Make(r_);
                what_ = Name(i) + ".Append(value)";
                EXPECT_EQ(a.Append(value), size);
                edit = {Edit::kInsert, size, 1};
                Mirror(m, edit, Elements<T>::ToModel(value));
                break;
            }
            case 1: {
                T value = Elements<T>::Make(r_);
                const Model model = Elements<T>::ToModel(value);
                what_ = Name(i) + ".Append(move(value))";
                EXPECT_EQ(a.Append(std::move(value)), size);
                edit = {Edit::kInsert, size, 1};
                Mirror(m, edit, model);
                break;
            }
            case 2: {
                if (large) return Remove(i);
                const T value = Elements<T>::Make(r_);
                // A position past the end means the end.
                const std::uint32_t pos = r_.Below(size + 3);
                what_ = Name(i) + ".Insert(" + std::to_string(pos) + ", value)";
                a.Insert(pos, value);
                edit = {Edit::kInsert, pos, 1};
                Mirror(m, edit, Elements<T>::ToModel(value));
                break;
            }
            case 3: {
                if (large) return Remove(i);
                const T value = Elements<T>::Make(r_);
                const std::uint32_t pos = r_.Below(size + 3);
                // Past 64 slots the table edit takes a different path.
                const std::uint32_t counts[] = {0, 1, 2, 3, 5, 17, 63, 64, 65, 100};
                const std::uint32_t n = r_.Pick(counts);
                what_ = Name(i) + ".Insert(" + std::to_string(pos) + ", " + std::to_string(n) + ", value)";
                a.Insert(pos, n, value);
                edit = {Edit::kInsert, pos, n};
                Mirror(m, edit, Elements<T>::ToModel(value));
                break;
            }
            case 4: {
                if (size == 0 || large) return Remove(i);
                // The inserted value is an element of the array itself.
                const std::uint32_t from = r_.Below(size), pos = r_.Below(size + 1), n = 1 + r_.Below(6u);
                what_ = Name(i) + ".Insert(" + std::to_string(pos) + ", " + std::to_string(n) + ", At(" +
                        std::to_string(from) + "))";
                const Model model = m[from];
                a.Insert(pos, n, a.At(from));
                edit = {Edit::kInsert, pos, n};
                Mirror(m, edit, model);
                break;
            }
            case 5:
            case 6: return Remove(i);
            case 7: {
                if (size == 0) return Remove(i);
                const std::uint32_t from = r_.Below(size), to = r_.Below(size);
                what_ = Name(i) + ".Move(" + std::to_string(from) + ", " + std::to_string(to) + ")";
                a.Move(from, to);
                edit = {Edit::kMove, from, to};
                Mirror(m, edit, Model());
                break;
            }
            case 8: {
                if (size == 0) return Remove(i);
                const std::uint32_t at = r_.Below(size);
                const T value = Elements<T>::Make(r_);
                what_ = Name(i) + "[" + std::to_string(at) + "] = value";
                a[at] = value;
                m[at] = Elements<T>::ToModel(value);
                break;
            }
            case 9:
            case 10: {
                const std::size_t j = Which();
                if (r_.OneIn(2)) {
                    what_ = Name(i) + " = " + Name(j);
                    const PTableau<T>& source = arrays_[j];  // j may be i
                    a = source;
                } else {
                    what_ = Name(i) + " = PTableau(" + Name(j) + ")";
                    a = PTableau<T>(arrays_[j]);
                }
                models_[i] = models_[j];
                return;
            }
            default:
                if (r_.OneIn(3)) {
                    what_ = Name(i) + ".RemoveAll()";
                    a.RemoveAll();
                    m.clear();
                    EXPECT_EQ(a.Storage(), nullptr);
                } else {
                    what_ = Name(i) + ".MakePrivate()";
                    a.MakePrivate();
                    EXPECT_EQ(a.ShareCount(), 0u);
                    edit = {Edit::kWrite, 0, 0};
                    if (where.empty()) return;  // was shared: copied, elements moved
                    break;
                }
                return;
        }
        if (!where.empty()) ExpectStayed(a, where, edit);
    }

    void Remove(std::size_t i) {
        PTableau<T>& a = arrays_[i];
        const auto size = static_cast<std::uint32_t>(models_[i].size());
        std::vector<const T*> where;
        if (a.ShareCount() == 0)
            for (const T& element : a) where.push_back(&element);
        // A removal past the end stops there; one starting past it does nothing.
        const std::uint32_t positions[] = {0, size / 2, size == 0 ? 0 : size - 1, size, size + 1, r_.Below(size + 1)};
        const std::uint32_t counts[] = {0, 1, 1, 2, 7, 64, 65, 100, size};
        const std::uint32_t pos = r_.Pick(positions), n = r_.Pick(counts);
        what_ = Name(i) + ".Remove(" + std::to_string(pos) + ", " + std::to_string(n) + ")";
        a.Remove(pos, n);
        const Edit edit{Edit::kRemove, pos, n};
        Mirror(models_[i], edit, Model());
        if (!where.empty()) ExpectStayed(a, where, edit);
    }

    // Elements that were there before the edit are still at their addresses.
    void ExpectStayed(const PTableau<T>& a, std::vector<const T*> where, const Edit& edit) {
        Mirror(where, edit, static_cast<const T*>(nullptr));
        ASSERT_EQ(where.size(), a.Size());
        for (std::uint32_t k = 0; k < a.Size(); ++k) {
            if (where[k] != nullptr) {
                ASSERT_EQ(&a.At(k), where[k]) << "element " << k << " moved";
            }
        }
    }

    Random r_;
    std::vector<PTableau<T>> arrays_;
    std::vector<std::vector<Model>> models_;
    std::string what_;
};

class ArrayDifferential : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ArrayDifferential, ChaineArrayMatchesStdVector) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " (rerun with PYLO_SEED)");
    ArraySession<Chaine>(GetParam()).Run();
}

TEST_P(ArrayDifferential, IntArrayMatchesStdVector) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " (rerun with PYLO_SEED)");
    ArraySession<int>(GetParam()).Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ArrayDifferential, ::testing::ValuesIn(testing_support::TestSeeds()), testing_support::SeedName);

}  // namespace
}  // namespace pylo
