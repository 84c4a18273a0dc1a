#include "foundation/ResourceModule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "foundation/resources/ResourceChain.h"
#include "tests/foundation/resources/ResourceTesting.h"

namespace pylo {
namespace {

constexpr std::uint16_t kStrings = ResourceModule::kStringTable;

// Block 7 (ids 96-111) in three languages, block 8 in language 0 and French,
// and one dialog.
const char kScript[] = R"(
language 2055
strings
    100 "de"
end
language 1036
strings
    100 "fr"
    116 "fr"
end
dialog 1 "Titre"
end
language 1034
strings
    100 "es"
end
language 0
strings
    116 "neutral"
end
)";

TEST(ResourceModuleTest, FindsExactAndLanguageNeutral) {
    const Bytes table = CompileTable(kScript);
    const ResourceModule module(table.data(), table.size());
    ASSERT_TRUE(module.IsValid());
    EXPECT_EQ(module.Count(), 6u);

    struct Case {
        std::uint16_t type, name;
        int language;  // -1: language-neutral lookup
        bool found;
        std::uint16_t foundLanguage;
    } cases[] = {
        {kStrings, 7, 1036, true, 1036},
        {kStrings, 7, 2055, true, 2055},
        {kStrings, 7, 1033, false, 0},
        {kStrings, 7, 0, false, 0},
        {kStrings, 7, -1, true, 1034},  // the lowest language id
        {kStrings, 8, -1, true, 0},     // language 0 comes first
        {kStrings, 8, 1036, true, 1036},
        {kStrings, 9, -1, false, 0},
        {ResourceModule::kDialog, 1, -1, true, 1036},
        {ResourceModule::kDialog, 7, -1, false, 0},  // a string block's name, not a dialog
        {4, 7, -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.name << "/" << c.language);
        const ResourceModule::Resource r =
            c.language < 0 ? module.Find(c.type, c.name)
                           : module.Find(c.type, c.name, static_cast<std::uint16_t>(c.language));
        ASSERT_EQ(static_cast<bool>(r), c.found);
        if (!c.found) continue;
        EXPECT_EQ(r.language, c.foundLanguage);
        EXPECT_GE(r.data, table.data() + EntryAt(module.Count()));
        EXPECT_LE(r.data + r.size, table.data() + table.size());
    }
}

TEST(ResourceModuleTest, RefusesEveryTruncation) {
    const Bytes table = CompileTable(kScript);
    for (std::size_t size = 0; size < table.size(); ++size) {
        const ResourceModule module(table.data(), size);
        EXPECT_FALSE(module.IsValid()) << size;
        EXPECT_FALSE(module.Find(kStrings, 7));
    }
}

TEST(ResourceModuleTest, RefusesCorruptedTables) {
    const Bytes valid = CompileTable(kScript);
    const std::size_t dataStart = EntryAt(6);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> corrupt;
    } cases[] = {
        {"magic", [](Bytes& t) { t[3] = 'X'; }},
        {"version", [](Bytes& t) { SetU16(t, 4, 2); }},
        {"header reserved word", [](Bytes& t) { SetU16(t, 6, 1); }},
        {"count beyond the table", [](Bytes& t) { SetU32(t, 8, 0x10000000); }},
        {"count just beyond the table",
         [&](Bytes& t) { SetU32(t, 8, static_cast<std::uint32_t>((t.size() - 12) / 16 + 1)); }},
        {"entry reserved word", [](Bytes& t) { SetU16(t, EntryAt(2) + 6, 1); }},
        {"offset inside the directory",
         [&](Bytes& t) { SetU32(t, EntryAt(0) + 8, static_cast<std::uint32_t>(dataStart - 2)); }},
        {"size past the end", [](Bytes& t) { SetU32(t, EntryAt(5) + 12, 0x1000); }},
        {"offset past the end",
         [](Bytes& t) { SetU32(t, EntryAt(5) + 8, static_cast<std::uint32_t>(t.size() + 2)); }},
        {"offset + size wrapping 32 bits",
         [](Bytes& t) {
             SetU32(t, EntryAt(1) + 8, 0xFFFFFFF0u);
             SetU32(t, EntryAt(1) + 12, 0x20);
         }},
        {"entries out of order", [](Bytes& t) { SetU16(t, EntryAt(0), 7); }},
        {"two equal keys", [](Bytes& t) { SetU16(t, EntryAt(2) + 4, GetU16(t, EntryAt(1) + 4)); }},
    };
    for (const Case& c : cases) {
        Bytes table = valid;
        c.corrupt(table);
        const ResourceModule module(table.data(), table.size());
        EXPECT_FALSE(module.IsValid()) << c.what;
        EXPECT_EQ(module.Count(), 0u) << c.what;
        EXPECT_FALSE(module.Find(kStrings, 7)) << c.what;
    }
}

class ResourceFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "pylo-resources-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return path;
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    // A file of `size` bytes holding one resource that fills everything after
    // the directory; the data is a hole of zeros.
    std::string WriteLarge(const std::string& name, std::size_t size) {
        Bytes head(EntryAt(1), 0);
        for (int i = 0; i < 4; ++i) head[i] = ResourceModule::kMagic[i];
        SetU16(head, 4, ResourceModule::kVersion);
        SetU32(head, 8, 1);
        SetU16(head, EntryAt(0), 99);
        SetU32(head, EntryAt(0) + 8, static_cast<std::uint32_t>(EntryAt(1)));
        SetU32(head, EntryAt(0) + 12, static_cast<std::uint32_t>(size - EntryAt(1)));
        const std::string path = Write(name, head);
        EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ResourceFileTest, OpensAValidSkin) {
    const std::unique_ptr<ResourceModule> skin =
        ResourceModule::Open(Write("Editor.skn", CompileTable(kScript)).c_str());
    ASSERT_NE(skin, nullptr);
    EXPECT_TRUE(skin->IsValid());
    EXPECT_EQ(skin->Find(kStrings, 7).language, 1034);
}

TEST_F(ResourceFileTest, RefusesBadFiles) {
    Bytes corrupted = CompileTable(kScript);
    SetU32(corrupted, EntryAt(5) + 12, 0x1000);
    Bytes truncated = CompileTable(kScript);
    truncated.pop_back();
    const std::string cases[] = {
        dir_ + "/missing.skn",
        dir_,  // a directory
        Write("empty.skn", {}),
        Write("corrupted.skn", corrupted),
        Write("truncated.skn", truncated),
        Write("text.skn", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}),
        WriteLarge("large.skn", ResourceModule::kMaxFileSize + 1),
        "/dev/zero",
    };
    for (const std::string& path : cases) {
        EXPECT_EQ(ResourceModule::Open(path.c_str()), nullptr) << path;
    }
    EXPECT_EQ(ResourceModule::Open(nullptr), nullptr);
}

TEST_F(ResourceFileTest, AcceptsAFileOfTheLargestSize) {
    const std::unique_ptr<ResourceModule> module =
        ResourceModule::Open(WriteLarge("largest.skn", ResourceModule::kMaxFileSize).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->Find(99, 0, 0).size, ResourceModule::kMaxFileSize - EntryAt(1));
}

TEST(ResourceChainTest, FindsTheNewestModuleHoldingTheResource) {
    const Bytes older = CompileTable("language 1036\nstrings\n 100 \"a\"\n 116 \"b\"\nend\n");
    const Bytes newer = CompileTable("language 2055\nstrings\n 100 \"c\"\nend\n");
    const ResourceModule a(older.data(), older.size());
    const ResourceModule b(newer.data(), newer.size());
    const Bytes broken(older.begin(), older.end() - 1);
    const ResourceModule invalid(broken.data(), broken.size());

    EXPECT_FALSE(ResourceChain::Register(&invalid));
    EXPECT_FALSE(ResourceChain::Register(nullptr));
    ASSERT_TRUE(ResourceChain::Register(&a));
    ASSERT_TRUE(ResourceChain::Register(&b));
    EXPECT_EQ(ResourceChain::FindModuleFor(kStrings, 7), &b);
    EXPECT_EQ(ResourceChain::FindModuleFor(kStrings, 8), &a);  // b has no block 8
    EXPECT_EQ(ResourceChain::FindModuleFor(kStrings, 4000), nullptr);

    ResourceChain::Unregister(&b);
    EXPECT_EQ(ResourceChain::FindModuleFor(kStrings, 7), &a);
    ResourceChain::Unregister(&b);  // no longer registered: nothing happens
    ResourceChain::Unregister(&a);
    EXPECT_EQ(ResourceChain::FindModuleFor(kStrings, 8), nullptr);
}

TEST(ResourceChainTest, HoldsTheTableCompiledIntoThisProgram) {
    // message/pylo.rcs is compiled in: its block of strings 13696-13711.
    const ResourceModule* module = ResourceChain::FindModuleFor(kStrings, 13700 / 16 + 1);
    ASSERT_NE(module, nullptr);
    for (const std::uint16_t language : {1034, 1036, 2055}) {
        EXPECT_TRUE(module->Find(kStrings, 13700 / 16 + 1, language)) << language;
    }
}

}  // namespace
}  // namespace pylo
