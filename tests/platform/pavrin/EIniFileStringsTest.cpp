// When EIniFile makes the strings of what it read, and that what callers get
// does not depend on it: a section used late, copied, assigned, written or
// outliving its file holds what the file said.
#include "platform/pavrin/EIniFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/BlockStorage.h"
#include "tests/platform/pavrin/IniTesting.h"

namespace {

using namespace pavrin_testing;
using pylo::BlockStorage;
using pylo::Chaine;

// The process pool's slots held by strings, whatever chunks were added.
std::uint32_t SlotsInUse() {
    BlockStorage& pool = BlockStorage::Current();
    return pool.ChunkCount() * BlockStorage::kSlotsPerChunk - pool.FreeSlots();
}

const std::string kFile =
    "[General]\r\nOperation=ORDER\r\nReference=R-1\r\n\r\n"
    "[Text]\r\nLine2=second\r\nline1=first\r\nLINE2=second again\r\nLine3=third\r\n";

// What kFile reads as.
const std::vector<Item> kRead = {{"General", "Operation", "ORDER"},
                                 {"General", "Reference", "R-1"},
                                 {"Text", "line1", "first"},
                                 {"Text", "Line2", "second again"},
                                 {"Text", "Line3", "third"}};

// Writes ini back to its file and reads that again.
std::vector<Item> CloseAndReadBack(EIniFile& ini) {
    EXPECT_TRUE(ini.Close());
    EIniFile back(ini.FileName());
    EXPECT_TRUE(back.Open(true, false));
    return Items(back);
}

// A section read costs its strings when it is first used: a scan that looks
// at the header sections of a long PYLO.ini makes none for its text.
TEST(EIniFileStringsTest, ASectionsStringsAreMadeWhenItIsFirstUsed) {
    ScratchDirectory dir;
    WriteBytes(dir / "a.ini", kFile);
    const Chaine path = Chn(dir / "a.ini"), general("GENERAL"), operation("Operation");
    const std::uint32_t before = SlotsInUse();
    {
        EIniFile ini(path);
        ASSERT_TRUE(ini.Open(true, false));
        EXPECT_EQ(SlotsInUse() - before, 2u) << "the section names alone";
        const EIniFile::SectionDesc* header = ini.FindSection(general);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(Str((*header)[operation]), "ORDER");
        EXPECT_EQ(SlotsInUse() - before, 2u + 4u) << "and the header's keys and values";
        EXPECT_EQ(Items(ini), kRead);
        EXPECT_EQ(SlotsInUse() - before, 2u + 4u + 6u);
    }
    EXPECT_EQ(SlotsInUse(), before);
}

// Every way of using a section read but not used yet sees the file's
// values; each case starts from a freshly read file.
TEST(EIniFileStringsTest, TheFirstUseOfASectionSeesWhatTheFileSaid) {
    ScratchDirectory dir;
    struct Case {
        const char* name;
        // Uses the file read; returns what then stands for it.
        std::function<std::vector<Item>(EIniFile&)> use;
        std::vector<Item> expected;
    };
    const std::vector<Item> renamed = {
        {"General", "Operation", "ORDER"}, {"General", "Reference", "R-1"},
        {"Text", "line1", "first"},        {"Text", "Line2", "changed"},
        {"Text", "Line3", "third"},        {"Text", "Line4", "added"}};
    const Case cases[] = {
        {"NamedLine finds the key read, in any spelling, and adds a new one",
         [](EIniFile& ini) {
             EIniFile::SectionDesc& text = ini.Section("TEXT");
             EXPECT_EQ(Str(text.NamedLine("line2")), "second again");
             text.NamedLine("LINE2") = "changed";
             text.NamedLine("Line4") = "added";
             return Items(ini);
         },
         renamed},
        {"the sections written without being used",
         [](EIniFile& ini) {
             ini.Section("Text").NamedLine("line2") = "changed";
             ini.Section("Text").NamedLine("Line4") = "added";
             return CloseAndReadBack(ini);
         },
         renamed},
        {"the file written untouched", CloseAndReadBack, kRead},
        {"a copy of a section, its source changed and then dropped",
         [](EIniFile& ini) {
             const EIniFile::SectionDesc copy = ini.SectionAt(1);
             ini.Section("Text").NamedLine("Line3") = "not in the copy";
             EXPECT_TRUE(ini.Open(true, false));  // reads afresh: the sections held go
             EIniFile other;
             other.Section("Text") = copy;
             return Items(other);
         },
         {{"Text", "line1", "first"},
          {"Text", "Line2", "second again"},
          {"Text", "Line3", "third"}}},
        {"a copy of every section, used after the file's sections went",
         [](EIniFile& ini) {
             const EIniFile::Sections sections(ini.AllSections());
             EXPECT_TRUE(ini.Open(true, false));
             EIniFile fresh;
             for (const auto& entry : sections) fresh.Section(entry.key) = entry.value;
             return Items(fresh);
         },
         kRead},
        {"a section assigned over one read holds the assigned values alone",
         [](EIniFile& ini) {
             EIniFile::SectionDesc replacement;
             replacement.NamedLine("Only") = "this";
             ini.Section("Text") = replacement;
             return Items(ini);
         },
         {{"General", "Operation", "ORDER"},
          {"General", "Reference", "R-1"},
          {"Text", "Only", "this"}}},
        {"lookups that create nothing",
         [](EIniFile& ini) {
             const EIniFile::SectionDesc& text = *ini.FindSection("text");
             EXPECT_TRUE(text.HasKey("LINE1"));
             EXPECT_FALSE(text.HasKey("Line0"));
             EXPECT_EQ(Str(text["line3"]), "third");
             EXPECT_EQ(text.Count(), 3u);
             EXPECT_EQ(Str(text.KeyAt(1)), "Line2");
             return Items(ini);
         },
         kRead},
    };
    for (const Case& c : cases) {
        WriteBytes(dir / "a.ini", kFile);
        std::vector<Item> got;
        {
            EIniFile ini(Chn(dir / "a.ini"));
            ASSERT_TRUE(ini.Open(true, false)) << c.name;
            got = c.use(ini);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Values handed out outlive the file and the strings of a section that
// copies still share; those made in the caller's module and assigned into a
// section go with the section.
TEST(EIniFileStringsTest, ValuesOutliveTheFileAndGoWithTheirLastHolder) {
    ScratchDirectory dir;
    WriteBytes(dir / "a.ini", kFile);
    const std::uint32_t before = SlotsInUse();
    {
        Chaine value;
        std::optional<EIniFile::SectionDesc> copy;
        {
            EIniFile ini(Chn(dir / "a.ini"));
            ASSERT_TRUE(ini.Open(true, false));
            value = ini.SectionAt(0).ValueAt(0);
            copy.emplace(ini.SectionAt(1));
            ini.Section("General").NamedLine("Made") = Chaine("here, in the caller");
            ini.Section("Other").NamedLine("Key") = Chaine("value");
        }
        EXPECT_EQ(Str(value), "ORDER");
        ASSERT_EQ(copy->Count(), 3u);
        EXPECT_EQ(Str(copy->ValueAt(1)), "second again");
    }
    EXPECT_EQ(SlotsInUse(), before);
}

}  // namespace
