#include "foundation/Chaine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define PYLO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PYLO_LEAK_CHECKED 1
#endif
#endif
#ifndef PYLO_LEAK_CHECKED
#define PYLO_LEAK_CHECKED 0
#endif
#if PYLO_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include "foundation/CaseFolding.h"
#include "foundation/WindowText.h"
#include "foundation/process/BlockStorage.h"
#include "foundation/process/ChaineBatch.h"
#include "foundation/resources/LoadString.h"

namespace pylo {

namespace {

// The module's shared empty string. It lives on the heap, not in the
// module's image: an empty string outlives the module that made it like any
// other (a host keeps the empty fields of a message after unloading the
// module that filled them), and the heap stays when a module is unloaded.
// The block holds one reference of its own, so the count never reaches zero
// and the block is never given back.
struct EmptyBlock {
    CharBlock header;
    char zero;
};

CharBlock& Empty() {
    static CharBlock& block = []() -> CharBlock& {
        auto* empty = new EmptyBlock{{{1}, 1u, 1u}, '\0'};
#if PYLO_LEAK_CHECKED
        // Once the module is unloaded, only the strings that share the block
        // reach it: LeakSanitizer would take it for lost.
        __lsan_ignore_object(empty);
#endif
        return empty->header;
    }();
    return block;
}

// The block a moved-from string is left with: empty like the shared empty
// block, on the heap for the same reason, and never counted. Its count starts
// so high that no module's decrements can bring it to zero, and this code
// neither raises nor lowers it (IsUncounted), so a move costs no interlocked
// operation, neither when it is made nor when the moved-from string goes.
constexpr std::int32_t kUncounted = 1 << 30;

struct UncountedBlock {
    CharBlock header;
    char zero;
};

char* MovedFromChars() {
    static CharBlock& block = []() -> CharBlock& {
        auto* empty = new UncountedBlock{{{kUncounted}, 1u, 1u}, '\0'};
#if PYLO_LEAK_CHECKED
        __lsan_ignore_object(empty);
#endif
        return empty->header;
    }();
    return block.Chars();
}

bool IsUncounted(std::int32_t refs) {
    return refs >= kUncounted;
}

constinit std::atomic<StringLoader> g_loader{&LoadStringFromChain};

char* EmptyChars() {
    CharBlock& empty = Empty();
    empty.refs.fetch_add(1, std::memory_order_relaxed);
    return empty.Chars();
}

bool IsResourceId(const char* text) {
    return reinterpret_cast<std::uintptr_t>(text) < 0x10000u;
}

// The allocation request for a resize to length word m from a block of
// capacity `old`: exact below 256 bytes, doubling up to 32 KiB, then the
// request plus 32 KiB.
std::uint32_t ResizeRequest(std::uint32_t m, std::uint32_t old) {
    if (m < 256) return m;
    if (m < 2u * old && old < 32768u) return 2u * old;
    return m + 32768u;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Folds eight ASCII bytes (none above 0x7F) at once: a-z become A-Z, as the
// folding table does for that range.
std::uint64_t FoldAsciiWord(std::uint64_t w) {
    const std::uint64_t aboveA = w + kOnes * (0x80 - 'a');      // high bit set where byte >= 'a'
    const std::uint64_t aboveZ = w + kOnes * (0x80 - 'z' - 1);  // high bit set where byte > 'z'
    const std::uint64_t lower = (aboveA & ~aboveZ) & kHighBits;
    return w - (lower >> 2);  // 0x80 >> 2 == 0x20
}

std::uint64_t LoadWord(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The index of the first of n bytes whose folded forms differ, or n. Words
// of ASCII bytes are folded eight at a time; a word holding a byte above 0x7F
// goes through the table.
[[gnu::always_inline]] inline std::uint32_t FirstFoldedDifference(const unsigned char* x,
                                                                  const unsigned char* y,
                                                                  std::uint32_t n) {
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t u = LoadWord(x + i), v = LoadWord(y + i);
        if (u == v) continue;
        if (((u | v) & kHighBits) != 0 || FoldAsciiWord(u) != FoldAsciiWord(v)) break;
    }
    for (; i < n; ++i) {
        if (x[i] != y[i] && FoldCase(x[i]) != FoldCase(y[i])) return i;
    }
    return n;
}

// The number of bytes before the first zero byte among count, or count. A
// short text is searched eight bytes at a time here: most strings are short,
// and a call of memchr costs more than the search itself for them.
std::uint32_t BeforeZero(const char* bytes, std::uint32_t count) {
    if (count > 64) {
        const void* zero = std::memchr(bytes, 0, count);
        return zero == nullptr ? count
                               : static_cast<std::uint32_t>(static_cast<const char*>(zero) - bytes);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint64_t w = LoadWord(p + i);
        if (((w - kOnes) & ~w & kHighBits) != 0) break;  // a zero byte among the eight
    }
    while (i < count && p[i] != 0) ++i;
    return i;
}

}  // namespace

void SetStringLoader(StringLoader loader) {
    g_loader.store(loader, std::memory_order_release);
}

StringLoader GetStringLoader() {
    return g_loader.load(std::memory_order_acquire);
}

// --- blocks ---------------------------------------------------------------

CharBlock* Chaine::NewBlock(std::uint32_t lengthWord) {
    CharBlock* block = BlockStorage::Current().Take(lengthWord);
    block->refs.store(1, std::memory_order_relaxed);
    block->lengthWord = lengthWord;
    return block;
}

void Chaine::Release(CharBlock* block) noexcept {
    // A sole owner needs no atomic decrement: nobody else can reach the block
    // to raise its count meanwhile.
    const std::int32_t refs = block->refs.load(std::memory_order_acquire);
    if (IsUncounted(refs)) return;
    if (refs == 1 || block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->refs.store(0, std::memory_order_relaxed);
        BlockStorage::Current().Give(block);
    }
}

void Chaine::Replace(CharBlock* block) noexcept {
    CharBlock* old = MutableBlock();
    chars_ = block->Chars();
    Release(old);
}

CharBlock* Chaine::CopyBlock(const char* bytes, std::uint32_t count) {
    CharBlock* block = NewBlock(count + 1);
    if (count != 0) std::memcpy(block->Chars(), bytes, count);
    block->Chars()[count] = '\0';
    return block;
}

Chaine Chaine::FromBytes(const char* bytes, std::uint32_t count) {
    return Chaine(Adopt{}, CopyBlock(bytes, count));
}

void Chaine::MakePrivate() {
    CharBlock* b = MutableBlock();
    if (b->refs.load(std::memory_order_acquire) == 1) return;
    CharBlock* fresh = NewBlock(b->lengthWord);
    std::memcpy(fresh->Chars(), b->Chars(), b->lengthWord);
    Replace(fresh);
}

void Chaine::ResizeKeep(std::uint32_t m) {
    CharBlock* b = MutableBlock();
    if (b->refs.load(std::memory_order_acquire) == 1 && m < b->capacity) {
        b->lengthWord = m;
        return;
    }
    CharBlock* fresh = BlockStorage::Current().Take(ResizeRequest(m, b->capacity));
    fresh->refs.store(1, std::memory_order_relaxed);
    fresh->lengthWord = m;
    std::memcpy(fresh->Chars(), b->Chars(), std::min(b->lengthWord, m));
    Replace(fresh);
}

void Chaine::ResizeDiscard(std::uint32_t m) {
    CharBlock* b = MutableBlock();
    if (b->refs.load(std::memory_order_acquire) == 1 && m < b->capacity) {
        b->lengthWord = m;
        return;
    }
    const std::uint32_t request = ResizeRequest(m, b->capacity);
    chars_ = nullptr;
    Release(b);
    CharBlock* fresh = BlockStorage::Current().Take(request);
    fresh->refs.store(1, std::memory_order_relaxed);
    fresh->lengthWord = m;
    chars_ = fresh->Chars();
}

// --- batches --------------------------------------------------------------

ChaineBatch::ChaineBatch(std::uint32_t strings) noexcept
    : pool_(BlockStorage::Current()), group_(std::clamp(strings, 1u, kGroup)) {}

ChaineBatch::~ChaineBatch() {
    pool_.GiveSlots(slots_, held_);
}

Chaine ChaineBatch::Make(const char* bytes, std::uint32_t count) {
    if (count == 0 || bytes == nullptr) return Chaine();
    count = BeforeZero(bytes, count);
    if (count >= pool_.slotSize) return Chaine::FromBytes(bytes, count);
    if (held_ == 0) {
        held_ = pool_.TakeSlots(slots_, group_);
        group_ = kGroup;
        if (held_ == 0) return Chaine::FromBytes(bytes, count);
    }
    CharBlock* block = slots_[--held_];
    block->refs.store(1, std::memory_order_relaxed);
    block->lengthWord = count + 1;
    std::memcpy(block->Chars(), bytes, count);
    block->Chars()[count] = '\0';
    return Chaine(Chaine::Adopt{}, block);
}

void ChaineBatch::Release(Chaine& text) noexcept {
    CharBlock* block = text.MutableBlock();
    text.chars_ = MovedFromChars();
    const std::int32_t refs = block->refs.load(std::memory_order_acquire);
    if (IsUncounted(refs)) return;
    if (refs != 1 && block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->refs.store(0, std::memory_order_relaxed);
    // A slot of another pool (this module's has none) is left to Give.
    if (!block->IsPoolSlot() || pool_.slotSize == 0) {
        pool_.Give(block);
        return;
    }
    if (held_ == kGroup) {
        pool_.GiveSlots(slots_, held_);
        held_ = 0;
    }
    slots_[held_++] = block;
}

// --- construction ---------------------------------------------------------

Chaine::Chaine() noexcept : chars_(EmptyChars()) {}

Chaine::Chaine(const char* text) : chars_(nullptr) {
    if (IsResourceId(text)) {
        chars_ = EmptyChars();
        const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text));
        if ((id & 0xFFFFu) != 0) {
            if (StringLoader loader = GetStringLoader()) loader(*this, id);
        }
        return;
    }
    const auto n = static_cast<std::uint32_t>(std::strlen(text));
    CharBlock* block = NewBlock(n + 1);
    std::memcpy(block->Chars(), text, n + 1);
    chars_ = block->Chars();
}

Chaine::Chaine(const char* bytes, std::uint32_t count) : chars_(nullptr) {
    if (count == 0 || bytes == nullptr) {
        chars_ = EmptyChars();
        return;
    }
    count = BeforeZero(bytes, count);
    chars_ = CopyBlock(bytes, count)->Chars();
}

void Chaine::AddReference(CharBlock* block) noexcept {
    if (!IsUncounted(block->refs.load(std::memory_order_relaxed)))
        block->refs.fetch_add(1, std::memory_order_relaxed);
}

Chaine::Chaine(const Chaine& other) noexcept : chars_(other.chars_) {
    AddReference(MutableBlock());
}

Chaine::Chaine(Chaine&& other) noexcept : chars_(other.chars_) {
    other.chars_ = MovedFromChars();
}

Chaine::~Chaine() {
    Release(MutableBlock());
}

Chaine& Chaine::operator=(const Chaine& other) noexcept {
    if (chars_ == other.chars_) return *this;
    CharBlock* incoming = CharBlock::FromChars(other.chars_);
    AddReference(incoming);
    Replace(incoming);
    return *this;
}

Chaine& Chaine::operator=(Chaine&& other) noexcept {
    if (chars_ == other.chars_) return *this;
    CharBlock* incoming = CharBlock::FromChars(other.chars_);
    other.chars_ = MovedFromChars();
    Replace(incoming);
    return *this;
}

Chaine& Chaine::operator=(const char* text) {
    return *this = Chaine(text);
}

// --- concatenation --------------------------------------------------------

Chaine operator+(const Chaine& a, const Chaine& b) {
    const std::uint32_t la = a.Length(), lb = b.Length();
    CharBlock* block = Chaine::NewBlock(la + lb + 1);
    std::memcpy(block->Chars(), a.chars_, la);
    std::memcpy(block->Chars() + la, b.chars_, lb + 1);
    return Chaine(Chaine::Adopt{}, block);
}

Chaine operator+(const Chaine& a, const char* b) {
    if (b == nullptr) return a;
    if (IsResourceId(b)) return a + Chaine(b);
    const std::uint32_t la = a.Length();
    const auto lb = static_cast<std::uint32_t>(std::strlen(b));
    CharBlock* block = Chaine::NewBlock(la + lb + 1);
    std::memcpy(block->Chars(), a.chars_, la);
    std::memcpy(block->Chars() + la, b, lb + 1);
    return Chaine(Chaine::Adopt{}, block);
}

Chaine operator+(const char* a, const Chaine& b) {
    if (a == nullptr) return b;
    return Chaine(a) + b;
}

Chaine operator+(const Chaine& a, char c) {
    Chaine result(a);
    result += c;
    return result;
}

void Chaine::Append(const char* bytes, std::uint32_t count) {
    if (count == 0) return;
    const std::uint32_t old = Block()->lengthWord;
    ResizeKeep(old + count);
    std::memcpy(chars_ + old - 1, bytes, count);
    chars_[old - 1 + count] = '\0';
}

Chaine& Chaine::operator+=(const Chaine& other) {
    const Chaine hold(other);  // keeps the bytes alive should other be *this
    Append(hold.chars_, hold.Length());
    return *this;
}

Chaine& Chaine::operator+=(const char* text) {
    if (text == nullptr) return *this;
    return *this += Chaine(text);
}

void Chaine::Append(const Chaine& first, const Chaine& second) {
    const Chaine a(first), b(second);  // either may be *this
    const std::uint32_t la = a.Length(), lb = b.Length();
    if (la + lb == 0) return;
    const std::uint32_t old = Block()->lengthWord;
    ResizeKeep(old + la + lb);
    std::memcpy(chars_ + old - 1, a.chars_, la);
    std::memcpy(chars_ + old - 1 + la, b.chars_, lb);
    chars_[old - 1 + la + lb] = '\0';
}

Chaine& Chaine::operator+=(char c) {
    if (c != '\0') Append(&c, 1);
    return *this;
}

// --- comparison -----------------------------------------------------------

bool Chaine::Equals(const Chaine& other) const {
    if (chars_ == other.chars_) return true;
    const std::uint32_t lw = Block()->lengthWord;
    if (lw != other.Block()->lengthWord) return false;
    return std::memcmp(chars_, other.chars_, lw - 1) == 0;
}

bool operator==(const Chaine& a, const char* b) {
    if (b == nullptr) return a.IsEmpty();
    if (IsResourceId(b)) return a.Equals(Chaine(b));
    return std::strcmp(a.chars_, b) == 0;
}

bool Chaine::EqualsNoCase(const Chaine& other) const {
    if (chars_ == other.chars_) return true;
    const std::uint32_t lw = Block()->lengthWord;
    if (lw != other.Block()->lengthWord) return false;
    return FirstFoldedDifference(reinterpret_cast<const unsigned char*>(chars_),
                                 reinterpret_cast<const unsigned char*>(other.chars_),
                                 lw - 1) == lw - 1;
}

int Chaine::CompareNoCase(const Chaine& other) const {
    if (chars_ == other.chars_) return 0;
    const std::uint32_t la = Block()->lengthWord, lb = other.Block()->lengthWord;
    const std::uint32_t n = std::min(la, lb);
    const auto* x = reinterpret_cast<const unsigned char*>(chars_);
    const auto* y = reinterpret_cast<const unsigned char*>(other.chars_);
    // Keys of a dictionary mostly differ in their first byte: settle that at once.
    if (x[0] != y[0] && FoldCase(x[0]) != FoldCase(y[0]))
        return FoldedOrder(x[0]) > FoldedOrder(y[0]) ? 1 : -1;
    // Position n - 1 is a terminator of at least one side, so it takes part.
    const std::uint32_t i = FirstFoldedDifference(x, y, n);
    if (i < n) return FoldedOrder(x[i]) > FoldedOrder(y[i]) ? 1 : -1;
    if (la == lb) return 0;
    return la < lb ? -1 : 1;
}

// --- substrings and search ------------------------------------------------

Chaine Chaine::Left(int n) const {
    if (n <= 0) return Chaine();
    if (static_cast<std::uint32_t>(n) > Length()) return *this;
    return FromBytes(chars_, static_cast<std::uint32_t>(n));
}

Chaine Chaine::Mid(int start) const {
    if (start < 0 || static_cast<std::uint32_t>(start) > Length()) return Chaine();
    return FromBytes(chars_ + start, Length() - static_cast<std::uint32_t>(start));
}

Chaine Chaine::Mid(int start, int count) const {
    if (start < 0 || static_cast<std::uint32_t>(start) > Length() || count < 0) return Chaine();
    const std::uint32_t rest = Length() - static_cast<std::uint32_t>(start);
    return FromBytes(chars_ + start, std::min(rest, static_cast<std::uint32_t>(count)));
}

int Chaine::Find(char c, bool noCase, std::uint32_t start) const {
    const std::uint32_t lw = Block()->lengthWord;
    if (start >= lw) return -1;
    if (!noCase) {
        const void* hit = std::memchr(chars_ + start, c, lw - start);
        return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - chars_);
    }
    const unsigned char folded = FoldCase(static_cast<unsigned char>(c));
    for (std::uint32_t i = start; i < lw; ++i) {
        if (FoldCase(static_cast<unsigned char>(chars_[i])) == folded) return static_cast<int>(i);
    }
    return -1;
}

int Chaine::FindOneOf(const Chaine& set, int start) const {
    if (start < 0) start = 0;
    const std::uint32_t length = Length();
    if (static_cast<std::uint32_t>(start) >= length) return -1;
    bool member[256] = {};
    for (std::uint32_t i = 0; i < set.Length(); ++i)
        member[static_cast<unsigned char>(set.chars_[i])] = true;
    for (std::uint32_t i = static_cast<std::uint32_t>(start); i < length; ++i) {
        if (member[static_cast<unsigned char>(chars_[i])]) return static_cast<int>(i);
    }
    return -1;
}

// --- trimming -------------------------------------------------------------

void Chaine::TrimLeft(char c) {
    const std::uint32_t length = Length();
    if (length == 0 || chars_[0] != c) return;
    std::uint32_t k = 1;
    while (k < length && chars_[k] == c) ++k;
    *this = FromBytes(chars_ + k, length - k);
}

void Chaine::TrimRight(char c) {
    const std::uint32_t length = Length();
    if (length == 0 || chars_[length - 1] != c) return;
    std::uint32_t end = length - 1;
    while (end > 0 && chars_[end - 1] == c) --end;
    *this = FromBytes(chars_, end);
}

void Chaine::Remove(char c) {
    const std::uint32_t length = Length();
    // Nothing to remove leaves the string as it is: no copy for nothing.
    if (c == '\0' || std::memchr(chars_, c, length) == nullptr) return;
    MakePrivate();
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (chars_[i] != c) chars_[kept++] = chars_[i];
    }
    ResizeKeep(kept + 1);
    chars_[kept] = '\0';
}

// --- buffers --------------------------------------------------------------

char* Chaine::GetBuffer(std::uint32_t n) {
    if (Length() < n) {
        ResizeKeep(n + 1);
        chars_[n] = '\0';
    } else {
        MakePrivate();
    }
    return chars_;
}

char* Chaine::GetEmptyBuffer(std::uint32_t n) {
    ResizeDiscard(n + 1);
    chars_[0] = '\0';
    chars_[n] = '\0';
    return chars_;
}

Chaine::Chaine(const WindowText* window) : chars_(EmptyChars()) {
    ReadWindowText(window);
}

void Chaine::ReadWindowText(const WindowText* window) {
    const int length = window == nullptr ? 0 : window->GetWindowTextLength();
    if (length <= 0) {
        *this = Chaine();
        return;
    }
    char* buffer = GetEmptyBuffer(static_cast<std::uint32_t>(length));
    const int copied = window->GetWindowText(buffer, length + 1);
    ReleaseBuffer(copied < 0 ? 0 : std::min(copied, length));
}

void Chaine::WriteWindowText(WindowText* window) const {
    if (window != nullptr) window->SetWindowText(chars_);
}

void Chaine::ReleaseBuffer(int n) {
    const std::uint32_t room = Block()->capacity - 1;
    std::uint32_t length = n < 0 ? static_cast<std::uint32_t>(strnlen(chars_, room))
                                 : std::min(static_cast<std::uint32_t>(n), room);
    // The characters may hold a zero byte that the caller's platform call
    // wrote: the string ends there, never at a later position.
    if (const void* zero = std::memchr(chars_, 0, length)) {
        length = static_cast<std::uint32_t>(static_cast<const char*>(zero) - chars_);
    }
    if (length == 0) {
        *this = Chaine();
        return;
    }
    CharBlock* b = MutableBlock();
    if (b->refs.load(std::memory_order_acquire) != 1) {
        // Not obtained through GetBuffer: never write into a shared block.
        *this = FromBytes(chars_, length);
        return;
    }
    b->lengthWord = length + 1;
    chars_[length] = '\0';
    Compact();
}

void Chaine::Compact() {
    const CharBlock* b = MutableBlock();
    const std::uint32_t lw = b->lengthWord;
    // A block that is already what a fresh request would give stays as it is.
    const bool exact =
        lw <= BlockStorage::Current().slotSize ? b->IsPoolSlot() : b->capacity == (lw | 1u);
    if (exact) return;
    *this = FromBytes(chars_, lw - 1);
}

}  // namespace pylo
