// Chaine: the one string type of the system.
//
// A reference-counted, copy-on-write byte string in Windows-1252, exactly one
// pointer wide. The pointer designates the first character of a CharBlock, so
// a Chaine converts to a zero-terminated `const char*` for free.
//
// Sharing. Copying, passing and returning a Chaine never copies characters: the
// copies share one block and the reference count changes atomically. Every
// operation that changes characters first makes the block private (copy on
// write), so copies of one string may be used from different threads at once.
// A single Chaine object carries no lock: two threads must not assign to the
// same object at the same time.
//
// Storage. Blocks of up to 64 bytes (63 characters and the terminator) are slots
// of the module's BlockStorage; longer ones come from the process heap with an
// odd capacity. Every empty Chaine has length word 1, but not every empty
// Chaine is the shared empty block: test IsEmpty(), never the pointer.
//
// Text. Characters never contain a zero byte; operations work from the length
// word. Positions outside the string are not errors: they yield an empty
// string or -1 as stated below. No operation throws; exhausted memory aborts
// the process (FatalOutOfMemory).
#pragma once

#include <cstdint>

#include "foundation/CharBlock.h"

namespace pylo {

class ChaineBatch;
class WindowText;

class Chaine {
public:
    // The shared empty string.
    Chaine() noexcept;

    // A copy of the zero-terminated text. A pointer value below 0x10000 is a
    // string resource id instead (see MakeResourceId): the string is loaded
    // through the string loader and stays empty when the id's low 16 bits are
    // zero or the load fails. A null pointer therefore gives the empty string.
    Chaine(const char* text);  // NOLINT(google-explicit-constructor): used as a text type

    // A copy of `count` bytes. The characters stop at the first zero byte among
    // them, since a Chaine never holds one.
    Chaine(const char* bytes, std::uint32_t count);

    // The window's text (WindowText.h); empty for a null window.
    explicit Chaine(const WindowText* window);

    Chaine(const Chaine& other) noexcept;
    // Takes the block; `other` is left empty, on a block of the module that
    // is never counted nor freed, so that a move, and later the release of the
    // moved-from string, cost no interlocked operation.
    Chaine(Chaine&& other) noexcept;
    ~Chaine();

    // Shares other's block (nothing happens when both already share it).
    Chaine& operator=(const Chaine& other) noexcept;
    // Takes other's block and releases its own; `other` is left empty as
    // after a move construction.
    Chaine& operator=(Chaine&& other) noexcept;
    Chaine& operator=(const char* text);

    std::uint32_t Length() const { return Block()->lengthWord - 1; }
    bool IsEmpty() const { return Block()->lengthWord == 1; }
    operator const char*() const { return chars_; }  // NOLINT(google-explicit-constructor)
    const char* Text() const { return chars_; }

    // Always a fresh block of Length(a) + Length(b) characters.
    friend Chaine operator+(const Chaine& a, const Chaine& b);
    // A null right side gives a shared copy of the left side.
    friend Chaine operator+(const Chaine& a, const char* b);
    friend Chaine operator+(const char* a, const Chaine& b);
    // Without this, `text + 'x'` would silently be pointer arithmetic.
    friend Chaine operator+(const Chaine& a, char c);
    // Appends in place, growing by the resize rule (amortised doubling).
    Chaine& operator+=(const Chaine& other);
    Chaine& operator+=(const char* text);
    Chaine& operator+=(char c);
    // Appends first, then second, with a single resize.
    void Append(const Chaine& first, const Chaine& second);

    // Byte equality; true at once when both share one block.
    bool Equals(const Chaine& other) const;
    // Equality of the case-folded bytes (see CaseFolding.h).
    bool EqualsNoCase(const Chaine& other) const;
    // -1, 0 or 1: the order of every case-insensitive dictionary. Folded bytes
    // compare as signed 8-bit values and the terminator takes part, so "ABC"
    // sorts before "ABCD" but after "ABC\xC9".
    int CompareNoCase(const Chaine& other) const;

    friend bool operator==(const Chaine& a, const Chaine& b) { return a.Equals(b); }
    friend bool operator==(const Chaine& a, const char* b);

    // n <= 0: empty. n > Length(): this very block, shared. Otherwise a new
    // block of the first n characters (n == Length() copies).
    Chaine Left(int n) const;
    // start < 0 or start > Length(): empty. Otherwise a new block of the
    // characters from start on (an allocated empty block at start == Length()).
    Chaine Mid(int start) const;
    // As Mid(start), limited to count characters; a count reaching past the end
    // is cut there, and a negative count gives the empty string.
    Chaine Mid(int start, int count) const;

    // Index of the first c at or after start, or -1. The terminator position is
    // searched too, so Find('\0') is Length(); start > Length() gives -1. With
    // noCase, folded bytes are compared.
    int Find(char c, bool noCase = false, std::uint32_t start = 0) const;
    // Index of the first character at or after start (terminator excluded) that
    // occurs in set, or -1. start >= Length() gives -1; a negative start counts
    // from 0.
    int FindOneOf(const Chaine& set, int start = 0) const;

    // Removes every leading c; unchanged when empty or not starting with c.
    void TrimLeft(char c);
    // Removes every trailing c; a string made only of c becomes empty.
    void TrimRight(char c);
    // Removes every c anywhere in the string.
    void Remove(char c);

    // Makes the block private and at least n + 1 bytes long, keeping the
    // characters. A string shorter than n characters becomes n long, with a
    // zero byte at n and unspecified bytes between. The pointer is valid until
    // the next operation on this Chaine; finish with ReleaseBuffer.
    char* GetBuffer(std::uint32_t n);
    // As GetBuffer(n), but the old characters are dropped (the old block is
    // released first): for platform calls that write the whole text.
    char* GetEmptyBuffer(std::uint32_t n);
    // Sets the length to n after GetBuffer, or to the first zero byte for -1,
    // never beyond the block's capacity. Length 0 gives the shared empty string;
    // any other length is compacted into a block of exactly its size, so a
    // string of up to 63 characters always ends in a pool slot.
    void ReleaseBuffer(int n = -1);

    // Moves the characters into a block of exactly their size.
    void Compact();

    // Replaces the characters by the window's text: a buffer of the text's
    // length + 1 (old characters dropped) filled by the window, then
    // compacted; what the window copied counts, up to its first zero byte.
    // A null window gives the empty string.
    void ReadWindowText(const WindowText* window);
    // Sets the window's text to these characters; nothing for a null window.
    void WriteWindowText(WindowText* window) const;

    // The current block's header, for tests and diagnostics.
    const CharBlock* Block() const { return CharBlock::FromChars(chars_); }

private:
    friend class ChaineBatch;  // makes and releases strings in groups (ChaineBatch.h)

    struct Adopt {};
    Chaine(Adopt, CharBlock* block) noexcept : chars_(block->Chars()) {}

    static CharBlock* NewBlock(std::uint32_t lengthWord);
    static void Release(CharBlock* block) noexcept;
    static void AddReference(CharBlock* block) noexcept;
    static CharBlock* CopyBlock(const char* bytes, std::uint32_t count);
    static Chaine FromBytes(const char* bytes, std::uint32_t count);
    CharBlock* MutableBlock() { return CharBlock::FromChars(chars_); }
    void MakePrivate();
    void ResizeKeep(std::uint32_t lengthWord);
    void ResizeDiscard(std::uint32_t lengthWord);
    void Append(const char* bytes, std::uint32_t count);
    void Replace(CharBlock* block) noexcept;

    char* chars_;
};

static_assert(sizeof(Chaine) == sizeof(char*), "a Chaine is one pointer wide");

// The value to pass in place of text to load string resource `id`.
inline const char* MakeResourceId(std::uint16_t id) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(id));
}

// The string loader behind Chaine's construction from a resource id: fills
// `target` with string `id` of the module's resources and returns true, or
// leaves it empty and returns false. The default loader searches the module's
// resource chain in the language of the locale (LoadStringFromChain).
using StringLoader = bool (*)(Chaine& target, std::uint32_t id);
void SetStringLoader(StringLoader loader);
StringLoader GetStringLoader();

}  // namespace pylo
