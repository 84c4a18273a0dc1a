// Micro-benchmarks of the foundation against the standard library.
//
// Every subject is timed next to a baseline in the same process, and the run
// ends with a table of ratios, subject / baseline, of the CPU time per
// iteration: a ratio means the same thing on a laptop and on a loaded build
// machine, where absolute times do not. Some rows carry a target; PASS and MISS
// beside them are there for whoever reads the table. Benchmarks are not timed
// tests: the program exits 0 whatever the figures say.
//
// Every --benchmark_* flag works as usual and overrides the defaults set in
// main(). The table uses the median of a benchmark's repetitions; a
// --benchmark_filter that leaves out one side of a pair shows that row without
// a ratio.

#include <benchmark/benchmark.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchmarkRatios.h"
#include "foundation/Chaine.h"
#include "foundation/CharBlock.h"
#include "foundation/FDictionnaryNoCase.h"
#include "foundation/PTableau.h"
#include "foundation/process/BlockStorage.h"

namespace {

using pylo::Chaine;

// --- test data ------------------------------------------------------------

// Printable text of n characters, mostly letters of both cases, the same for a
// given seed on every run.
std::string MakeText(std::size_t n, std::uint32_t seed) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _.-";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string text(n, ' ');
    for (char& c : text) c = kAlphabet[pick(rng)];
    return text;
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char InvertLetterCase(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

// The text with the case of every letter inverted: equal but for case, and at
// every letter, so that no comparison can skip a run of identical bytes.
std::string InvertCase(std::string text) {
    for (char& c : text) c = InvertLetterCase(c);
    return text;
}

// Hides a pointer's value from the optimiser, so that nothing about the text
// behind it (its length above all) is worked out at compile time.
const char* Opaque(const char* p) {
    benchmark::DoNotOptimize(p);
    return p;
}

// --- Chaine and std::string -----------------------------------------------

// Copy construction of an existing string, then destruction of the copy. For a
// Chaine that is one atomic increment and one atomic decrement; std::string
// copies the characters, into a heap block beyond its 15 inline characters.
void ChaineCopy(benchmark::State& state, std::size_t n) {
    const Chaine source(MakeText(n, 1).c_str());
    for (auto _ : state) {
        Chaine copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

void StdStringCopy(benchmark::State& state, std::size_t n) {
    const std::string source = MakeText(n, 1);
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// The physical limit of a shared copy: the two atomic read-modify-writes of
// a reference count, one up and one down, on a count in memory.
void SharedCountPair(benchmark::State& state) {
    std::atomic<std::uint32_t> count{1};
    for (auto _ : state) {
        count.fetch_add(1, std::memory_order_relaxed);
        benchmark::ClobberMemory();
        count.fetch_sub(1, std::memory_order_acq_rel);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(count);
}

// Construction from a zero-terminated text, then destruction: the length, a
// block (a pool slot up to 63 characters), the copy, and giving the block back.
void ChaineConstruct(benchmark::State& state, std::size_t n) {
    const std::string text = MakeText(n, 2);
    for (auto _ : state) {
        Chaine s(Opaque(text.c_str()));
        benchmark::DoNotOptimize(s);
    }
}

void StdStringConstruct(benchmark::State& state, std::size_t n) {
    const std::string text = MakeText(n, 2);
    for (auto _ : state) {
        std::string s(Opaque(text.c_str()));
        benchmark::DoNotOptimize(s);
    }
}

// a + b with halves of n / 2 characters, so that the result is n characters
// long and lands in the same kind of block as the other rows of its size.
void ChaineConcat(benchmark::State& state, std::size_t n) {
    const Chaine a(MakeText(n / 2, 3).c_str());
    const Chaine b(MakeText(n - n / 2, 4).c_str());
    for (auto _ : state) {
        Chaine sum = a + b;
        benchmark::DoNotOptimize(sum);
    }
}

void StdStringConcat(benchmark::State& state, std::size_t n) {
    const std::string a = MakeText(n / 2, 3);
    const std::string b = MakeText(n - n / 2, 4);
    for (auto _ : state) {
        std::string sum = a + b;
        benchmark::DoNotOptimize(sum);
    }
}

// --- comparison without case ----------------------------------------------

// Pairs of strings of one length, equal but for the case of every letter. The
// benchmarks go round kCasePairs different pairs: on one pair alone, the branch
// predictor would learn where the bytes differ and flatter a byte-by-byte loop
// beyond anything it meets in use. Each string is its own block: sharing one
// would let Chaine answer from the pointers.
constexpr std::size_t kCasePairs = 64;

struct CasePairs {
    std::vector<std::string> a;
    std::vector<std::string> b;
};

CasePairs MakeCasePairs(std::size_t n) {
    CasePairs pairs;
    for (std::size_t i = 0; i < kCasePairs; ++i) {
        pairs.a.push_back(MakeText(n, static_cast<std::uint32_t>(100 + i)));
        pairs.b.push_back(InvertCase(pairs.a.back()));
    }
    return pairs;
}

struct ChaineCasePairs {
    std::vector<Chaine> a;
    std::vector<Chaine> b;
};

ChaineCasePairs MakeChaineCasePairs(std::size_t n) {
    const CasePairs texts = MakeCasePairs(n);
    ChaineCasePairs pairs;
    for (std::size_t i = 0; i < kCasePairs; ++i) {
        pairs.a.emplace_back(texts.a[i].c_str());
        pairs.b.emplace_back(texts.b[i].c_str());
    }
    return pairs;
}

void ChaineEqualsNoCase(benchmark::State& state, std::size_t n) {
    const ChaineCasePairs pairs = MakeChaineCasePairs(n);
    for (std::size_t i = 0; i < kCasePairs; ++i) {
        if (!pairs.a[i].EqualsNoCase(pairs.b[i]))
            state.SkipWithError("two spellings compare unequal");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        bool equal = pairs.a[i].EqualsNoCase(pairs.b[i]);
        benchmark::DoNotOptimize(equal);
        i = (i + 1) % kCasePairs;
    }
}

void ChaineCompareNoCase(benchmark::State& state, std::size_t n) {
    const ChaineCasePairs pairs = MakeChaineCasePairs(n);
    for (std::size_t i = 0; i < kCasePairs; ++i) {
        if (pairs.a[i].CompareNoCase(pairs.b[i]) != 0)
            state.SkipWithError("two spellings compare unequal");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        int order = pairs.a[i].CompareNoCase(pairs.b[i]);
        benchmark::DoNotOptimize(order);
        i = (i + 1) % kCasePairs;
    }
}

void StrCaseCmp(benchmark::State& state, std::size_t n) {
    const CasePairs pairs = MakeCasePairs(n);
    for (std::size_t i = 0; i < kCasePairs; ++i) {
        if (strcasecmp(pairs.a[i].c_str(), pairs.b[i].c_str()) != 0)
            state.SkipWithError("two spellings compare unequal");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        int order = strcasecmp(Opaque(pairs.a[i].c_str()), Opaque(pairs.b[i].c_str()));
        benchmark::DoNotOptimize(order);
        i = (i + 1) % kCasePairs;
    }
}

// --- the slot pool --------------------------------------------------------

// The length word of a 40-character string: a slot, as for most short strings.
constexpr std::uint32_t kSlotRequest = 41;
// A slot's stride: the 12-byte header and 64 bytes of characters.
constexpr std::size_t kSlotStride = sizeof(pylo::CharBlock) + pylo::BlockStorage::kSlotSize;

// A slot taken and given back, with the header filled in as a new Chaine's
// block is; the count goes back to zero with a plain store.
void PoolTakeGive(benchmark::State& state) {
    for (auto _ : state) {
        pylo::CharBlock* block = pylo::BlockStorage::Current().Take(kSlotRequest);
        block->refs.store(1, std::memory_order_relaxed);
        block->lengthWord = kSlotRequest;
        benchmark::DoNotOptimize(block);
        block->refs.store(0, std::memory_order_relaxed);
        pylo::BlockStorage::Current().Give(block);
    }
}

// The same, with the release a Chaine's destructor makes: an atomic decrement,
// the block going back when it reaches zero.
void PoolTakeRelease(benchmark::State& state) {
    for (auto _ : state) {
        pylo::CharBlock* block = pylo::BlockStorage::Current().Take(kSlotRequest);
        block->refs.store(1, std::memory_order_relaxed);
        block->lengthWord = kSlotRequest;
        benchmark::DoNotOptimize(block);
        if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            pylo::BlockStorage::Current().Give(block);
    }
}

// A heap block of one slot's stride with the same header written into it.
void MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* memory = std::malloc(kSlotStride);
        if (memory == nullptr) {
            state.SkipWithError("out of memory");
            break;
        }
        auto* block = new (memory) pylo::CharBlock;
        block->refs.store(1, std::memory_order_relaxed);
        block->lengthWord = kSlotRequest;
        benchmark::DoNotOptimize(block);
        // free() is known to the compiler: without this, the stores above
        // would be dead and could go.
        benchmark::ClobberMemory();
        std::free(memory);
    }
}

// --- arrays ---------------------------------------------------------------

constexpr std::uint32_t kArrayCount = 1000;

// kArrayCount texts of 18 to 22 characters: beyond std::string's inline
// buffer, well inside a pool slot.
std::vector<std::string> ArrayTexts() {
    std::mt19937 rng(6);
    std::uniform_int_distribution<std::size_t> length(18, 22);
    std::vector<std::string> texts;
    texts.reserve(kArrayCount);
    for (std::uint32_t i = 0; i < kArrayCount; ++i) {
        texts.push_back(MakeText(length(rng), 1000 + i));
    }
    return texts;
}

std::vector<Chaine> ArrayChaines() {
    std::vector<Chaine> items;
    items.reserve(kArrayCount);
    for (const std::string& text : ArrayTexts()) items.emplace_back(text.c_str());
    return items;
}

// Appending copies of prebuilt strings to a new array, then destroying it. The
// array grows by its own rule; the vector is not reserved either.
void TableauAppend(benchmark::State& state) {
    const std::vector<Chaine> items = ArrayChaines();
    for (auto _ : state) {
        pylo::PTableau<Chaine> array;
        for (const Chaine& item : items) array.Append(item);
        benchmark::DoNotOptimize(array);
    }
}

void VectorAppend(benchmark::State& state) {
    const std::vector<std::string> items = ArrayTexts();
    for (auto _ : state) {
        std::vector<std::string> array;
        for (const std::string& item : items) array.push_back(item);
        benchmark::DoNotOptimize(array);
    }
}

pylo::PTableau<Chaine> FilledTableau() {
    pylo::PTableau<Chaine> array;
    for (const Chaine& item : ArrayChaines()) array.Append(item);
    return array;
}

// A copy of a filled array, then its destruction. A PTableau copy shares the
// storage, so this row is the price of passing an array by value.
void TableauCopy(benchmark::State& state) {
    const pylo::PTableau<Chaine> source = FilledTableau();
    for (auto _ : state) {
        pylo::PTableau<Chaine> copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// The copy made private at once, as the first change to it would: the element
// by element copy that std::vector makes up front.
void TableauCopyPrivate(benchmark::State& state) {
    const pylo::PTableau<Chaine> source = FilledTableau();
    for (auto _ : state) {
        pylo::PTableau<Chaine> copy(source);
        copy.MakePrivate();
        benchmark::DoNotOptimize(copy);
    }
}

void VectorCopy(benchmark::State& state) {
    const std::vector<std::string> source = ArrayTexts();
    for (auto _ : state) {
        std::vector<std::string> copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// --- dictionaries ---------------------------------------------------------

constexpr std::size_t kDictionaryKeys = 10000;

// The keys of both dictionaries: distinct without regard to case, stored in
// the order they were made, and looked up in another order and spelling.
struct DictionaryKeys {
    std::vector<std::string> stored;
    std::vector<std::string> probes;
};

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const DictionaryKeys& Keys() {
    static const DictionaryKeys keys = [] {
        static constexpr char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        static constexpr char kOther[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::size_t> length(6, 20);
        std::uniform_int_distribution<std::size_t> first(0, sizeof kFirst - 2);
        std::uniform_int_distribution<std::size_t> other(0, sizeof kOther - 2);
        std::bernoulli_distribution flip(0.5);

        DictionaryKeys k;
        std::set<std::string> seen;  // upper-case forms
        while (k.stored.size() < kDictionaryKeys) {
            std::string key(length(rng), ' ');
            key[0] = kFirst[first(rng)];
            for (std::size_t i = 1; i < key.size(); ++i) key[i] = kOther[other(rng)];
            if (seen.insert(Upper(key)).second) k.stored.push_back(key);
        }

        std::vector<std::size_t> order(kDictionaryKeys);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i : order) {
            // Each letter changes case with even odds, and at least the first
            // one always does: no probe is spelt as its stored key.
            std::string probe = k.stored[i];
            probe[0] = InvertLetterCase(probe[0]);
            for (std::size_t j = 1; j < probe.size(); ++j) {
                if (IsAsciiLetter(probe[j]) && flip(rng)) probe[j] = InvertLetterCase(probe[j]);
            }
            k.probes.push_back(probe);
        }
        return k;
    }();
    return keys;
}

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

std::string ValueFor(const std::string& key) {
    return "value of " + key;
}

// One lookup per iteration, going round the probes. The dictionary's search
// starts from the entry found last, which a shuffled order makes a random one.
void DictionaryLookup(benchmark::State& state) {
    static const pylo::FDictionnaryNoCase<Chaine> dictionary = [] {
        pylo::FDictionnaryNoCase<Chaine> d;
        for (const std::string& key : Keys().stored)
            d[Chaine(key.c_str())] = Chaine(ValueFor(key).c_str());
        return d;
    }();
    std::vector<Chaine> probes;
    for (const std::string& probe : Keys().probes) probes.emplace_back(probe.c_str());
    if (dictionary.Count() != kDictionaryKeys) state.SkipWithError("keys were merged");
    for (const Chaine& probe : probes) {
        if (dictionary.Lookup(probe) == nullptr) {
            state.SkipWithError("a probe was not found");
            break;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Chaine* value = dictionary.Lookup(probes[i]);
        benchmark::DoNotOptimize(value);
        if (++i == probes.size()) i = 0;
    }
}

void StdMapLookup(benchmark::State& state) {
    using Map = std::map<std::string, std::string, CaseInsensitiveLess>;
    static const Map map = [] {
        Map m;
        for (const std::string& key : Keys().stored) m.emplace(key, ValueFor(key));
        return m;
    }();
    const std::vector<std::string>& probes = Keys().probes;
    if (map.size() != kDictionaryKeys) state.SkipWithError("keys were merged");
    for (const std::string& probe : probes) {
        if (map.find(probe) == map.end()) {
            state.SkipWithError("a probe was not found");
            break;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto it = map.find(probes[i]);
        const std::string* value = it == map.end() ? nullptr : &it->second;
        benchmark::DoNotOptimize(value);
        if (++i == probes.size()) i = 0;
    }
}

// --- registration and the ratio table -------------------------------------

constexpr std::size_t kLengths[] = {8, 40, 200};
constexpr double kNoTarget = 0.0;

std::vector<pylo::bench::RatioPair>& Pairs() {
    static std::vector<pylo::bench::RatioPair> pairs;
    return pairs;
}

// The benchmark names are the keys of the table, so every one is registered
// under an explicit name.
template <class... Args>
benchmark::internal::Benchmark* Register(const std::string& name, Args&&... args) {
    return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...);
}

double TargetFor(const std::string& operation, std::size_t n) {
    if (operation == "Construct" && n == 40) return 2.0;
    return kNoTarget;
}

void RegisterAll() {
    struct StringOperation {
        const char* name;
        const char* label;
        void (*chaine)(benchmark::State&, std::size_t);
        void (*standard)(benchmark::State&, std::size_t);
    };
    const StringOperation operations[] = {
        {"Copy", "copy + destroy", ChaineCopy, StdStringCopy},
        {"Construct", "construct from char* + destroy", ChaineConstruct, StdStringConstruct},
        {"Concat", "a + b", ChaineConcat, StdStringConcat},
    };
    for (const StringOperation& op : operations) {
        for (std::size_t n : kLengths) {
            const std::string size = std::to_string(n);
            const std::string subject = std::string("Chaine/") + op.name + "/" + size;
            const std::string baseline = std::string("std::string/") + op.name + "/" + size;
            Register(subject, op.chaine, n);
            Register(baseline, op.standard, n);
            Pairs().push_back(
                {std::string("Chaine ") + op.label + ", " + size + " chars vs std::string", subject,
                 baseline, TargetFor(op.name, n)});
        }
    }

    // A copy shares the characters: its cost is that of the reference count.
    Register("atomic/IncrementDecrement", SharedCountPair);
    Pairs().push_back({"Chaine copy + destroy, 40 chars vs two atomic RMWs of a count",
                       "Chaine/Copy/40", "atomic/IncrementDecrement", 1.3});

    for (std::size_t n : kLengths) {
        const std::string size = std::to_string(n);
        Register("Chaine/EqualsNoCase/" + size, ChaineEqualsNoCase, n);
        Register("Chaine/CompareNoCase/" + size, ChaineCompareNoCase, n);
        Register("strcasecmp/" + size, StrCaseCmp, n);
    }
    for (const char* operation : {"EqualsNoCase", "CompareNoCase"}) {
        for (std::size_t n : kLengths) {
            const std::string size = std::to_string(n);
            Pairs().push_back({std::string(operation) + ", " + size + " chars vs strcasecmp",
                               std::string("Chaine/") + operation + "/" + size,
                               "strcasecmp/" + size, kNoTarget});
        }
    }

    Register("BlockStorage/TakeGive", PoolTakeGive);
    Register("BlockStorage/TakeRelease", PoolTakeRelease);
    Register("malloc+free/76", MallocFree);
    Pairs().push_back({"pool slot Take + Give vs malloc/free(76)", "BlockStorage/TakeGive",
                       "malloc+free/76", kNoTarget});
    Pairs().push_back({"pool slot Take + atomic release vs malloc/free(76)",
                       "BlockStorage/TakeRelease", "malloc+free/76", kNoTarget});

    const std::string count = std::to_string(kArrayCount);
    Register("PTableau/Append/" + count, TableauAppend)->Unit(benchmark::kMicrosecond);
    Register("std::vector/Append/" + count, VectorAppend)->Unit(benchmark::kMicrosecond);
    Register("PTableau/Copy/" + count, TableauCopy);
    Register("PTableau/CopyMakePrivate/" + count, TableauCopyPrivate)
        ->Unit(benchmark::kMicrosecond);
    Register("std::vector/Copy/" + count, VectorCopy)->Unit(benchmark::kMicrosecond);
    Pairs().push_back({"PTableau<Chaine> append x" + count + " vs std::vector<std::string>",
                       "PTableau/Append/" + count, "std::vector/Append/" + count, kNoTarget});
    Pairs().push_back({"PTableau<Chaine> copy (shared) x" + count + " vs std::vector",
                       "PTableau/Copy/" + count, "std::vector/Copy/" + count, kNoTarget});
    Pairs().push_back({"PTableau<Chaine> copy + MakePrivate x" + count + " vs std::vector",
                       "PTableau/CopyMakePrivate/" + count, "std::vector/Copy/" + count,
                       kNoTarget});

    const std::string keys = std::to_string(kDictionaryKeys);
    Register("FDictionnaryNoCase/Lookup/" + keys, DictionaryLookup);
    Register("std::map/Lookup/" + keys, StdMapLookup);
    Pairs().push_back({"FDictionnaryNoCase lookup, " + keys + " keys vs std::map",
                       "FDictionnaryNoCase/Lookup/" + keys, "std::map/Lookup/" + keys, 1.5});
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    return pylo::bench::RunWithRatioTable(argc, argv, Pairs(), "0.1");
}
