// Helpers shared by the resource tests: tables compiled from script text in
// memory, patches of their bytes, and the system language set for a scope.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ResourceModule.h"
#include "foundation/resources/ELoc.h"
#include "tools/rc/ScriptParser.h"
#include "tools/rc/TableWriter.h"

namespace pylo {

using Bytes = std::vector<unsigned char>;

// The table pylo-rc makes of script; a script error fails the test.
inline Bytes CompileTable(std::string_view script) {
    rc::Script parsed;
    std::string error;
    Bytes table;
    EXPECT_TRUE(rc::ParseScript(script, "test.rcs", parsed, error)) << error;
    EXPECT_TRUE(rc::WriteTable(parsed, table, error)) << error;
    return table;
}

inline std::uint16_t GetU16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

inline void SetU16(Bytes& bytes, std::size_t at, std::uint32_t value) {
    bytes.at(at) = static_cast<unsigned char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<unsigned char>((value >> 8) & 0xFF);
}

inline void SetU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    SetU16(bytes, at, value & 0xFFFF);
    SetU16(bytes, at + 2, value >> 16);
}

// The position of directory entry `index` of a table.
constexpr std::size_t EntryAt(std::size_t index) {
    return ResourceModule::kHeaderSize + ResourceModule::kEntrySize * index;
}

// The position of the directory entry with this key; the end of the
// directory (and a test failure) when there is none.
inline std::size_t FindEntry(const Bytes& table, std::uint16_t type, std::uint16_t name,
                             std::uint16_t language) {
    const std::size_t count = GetU16(table, 8) | (std::size_t{GetU16(table, 10)} << 16);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = EntryAt(i);
        if (GetU16(table, at) == type && GetU16(table, at + 2) == name &&
            GetU16(table, at + 4) == language) {
            return at;
        }
    }
    ADD_FAILURE() << "no entry " << type << "/" << name << "/" << language;
    return EntryAt(count);
}

// Replaces the UTF-16LE form of `from` in table by `to`, of the same length.
inline void ReplaceUnits(Bytes& table, std::u16string_view from,
                         const std::vector<std::uint16_t>& to) {
    ASSERT_EQ(from.size(), to.size());
    for (std::size_t at = 0; at + 2 * from.size() <= table.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < from.size() && match; ++i)
            match = GetU16(table, at + 2 * i) == from[i];
        if (!match) continue;
        for (std::size_t i = 0; i < to.size(); ++i) SetU16(table, at + 2 * i, to[i]);
        return;
    }
    ADD_FAILURE() << "units not found in the table";
}

inline std::string Str(const Chaine& s) {
    return std::string(s.Text(), s.Length());
}

// Sets the system language of ELoc until the end of the scope.
class ScopedLanguage {
public:
    explicit ScopedLanguage(std::uint16_t language) : saved_(ELoc::Instance().language) {
        ELoc::Instance().language = language;
    }
    ~ScopedLanguage() { ELoc::Instance().language = saved_; }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    std::uint16_t saved_;
};

}  // namespace pylo
