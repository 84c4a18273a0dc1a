// PartnersFile: the domains it names, the files it refuses, the lines it
// adds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/tesmo/dkim/PartnersFile.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using testing_mime::ReadBytes;
using testing_mime::ScratchDirectory;
using testing_mime::WriteBytes;
using Domains = std::vector<std::string>;

TEST(PartnersFileTest, DomainsAreTheKeysNamesAsTheLibraryReadsThem) {
    const struct {
        const char* text;
        Domains domains;
    } cases[] = {
        {"", {}},
        {"pylo._domainkey.lyon.example v=DKIM1; k=ed25519; p=AAAA\n", {"lyon.example"}},
        {"A._DomainKey.Lyon.Example\tv=DKIM1\r\nb._domainkey.lyon.example v=DKIM1\n"
         "x._domainkey.paris.example v=DKIM1",
         {"lyon.example", "paris.example"}},
        // Comments, indented lines and other names name no key.
        {"# pylo._domainkey.evil.example v=DKIM1\n  s._domainkey.evil.example v=DKIM1\n"
         "_domainkey.evil.example v=DKIM1\nlyon.example v=DKIM1\n\n",
         {}},
        // A domain no mail can come from is no partner.
        {"p._domainkey.ly\x01on.example v=DKIM1\np._domainkey.lyon..example v=DKIM1\n"
         "p._domainkey.lyon.example. v=DKIM1\np._domainkey.lyon.example v=DKIM1\n",
         {"lyon.example"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PartnersFile::Domains(c.text), c.domains) << c.text;
}

TEST(PartnersFileTest, ReadsOnlyAFileOfItsOwnUserClosedToOthers) {
    ScratchDirectory scratch;
    const std::string path = scratch.File("partners.conf");
    Domains domains{"left"};
    Chaine error;
    EXPECT_TRUE(PartnersFile::Read(path, domains, error)) << "a missing file is no partner";
    EXPECT_TRUE(domains.empty());

    WriteBytes(path, "pylo._domainkey.lyon.example v=DKIM1; k=rsa; p=AAAA\n");
    for (const mode_t mode : {0644, 0660, 0604, 0640}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        error = Chaine();
        EXPECT_FALSE(PartnersFile::Read(path, domains, error)) << std::oct << mode;
        EXPECT_TRUE(domains.empty());
        EXPECT_NE(std::string(error.Text()).find("0600"), std::string::npos) << error.Text();
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(PartnersFile::Read(path, domains, error));
    EXPECT_EQ(domains, Domains{"lyon.example"});

    const std::string link = scratch.File("link.conf");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(PartnersFile::Read(link, domains, error)) << "a symbolic link is not followed";
    EXPECT_FALSE(PartnersFile::Read(scratch.Path(), domains, error));
}

TEST(PartnersFileTest, AppendCreatesTheFileClosedAndRefusesForeignLines) {
    ScratchDirectory scratch;
    const std::string path = scratch.File("partners.conf");
    Chaine error;
    ASSERT_TRUE(PartnersFile::Append(path, "a._domainkey.lyon.example v=DKIM1; p=A", error))
        << error.Text();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A last line without its end gets one before the new line.
    WriteBytes(path, ReadBytes(path) + "# no end");
    ASSERT_TRUE(PartnersFile::Append(path, "b._domainkey.paris.example v=DKIM1; p=B", error));
    EXPECT_EQ(ReadBytes(path),
              "a._domainkey.lyon.example v=DKIM1; p=A\n# no end\n"
              "b._domainkey.paris.example v=DKIM1; p=B\n");

    for (const char* line : {"a._domainkey.lyon.example v=DKIM1\nb._domainkey.evil.example x",
                             "lyon.example v=DKIM1", "a._domainkey.lyon;x v=DKIM1",
                             "a._domainkey.lyon.example", "._domainkey.lyon.example v=DKIM1"}) {
        error = Chaine();
        EXPECT_FALSE(PartnersFile::Append(path, line, error)) << line;
        EXPECT_FALSE(error.IsEmpty());
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_FALSE(PartnersFile::Append(path, "c._domainkey.lyon.example v=DKIM1", error));
    Domains domains;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(PartnersFile::Read(path, domains, error));
    EXPECT_EQ(domains, (Domains{"lyon.example", "paris.example"}));
}

// The forms a partner's key is given in: its partners line, its DNS zone
// line (with or without TTL and parentheses, its strings joined), or the bare
// record with the name given apart.
TEST(PartnersFileTest, LineOfReadsEachPublishedFormOfAKey) {
    const std::string expected = "pylo._domainkey.lyon.example v=DKIM1; k=rsa; p=MIIBIjANBg";
    const struct {
        const char* text;
        const char* selector;
        const char* domain;
    } cases[] = {
        {"pylo._domainkey.lyon.example v=DKIM1; k=rsa; p=MIIBIjANBg\n", "", ""},
        {"Pylo._DomainKey.Lyon.Example   v=DKIM1; k=rsa; p=MIIBIjANBg", "", ""},
        {"pylo._domainkey.lyon.example. IN TXT ( \"v=DKIM1; k=rsa; p=MIIB\" \"IjANBg\" )", "", ""},
        {"pylo._domainkey.lyon.example. 3600 IN TXT \"v=DKIM1; k=rsa; p=MIIBIjANBg\"", "pylo",
         "lyon.example"},
        {"  v=DKIM1; k=rsa; p=MIIBIjANBg\n", "pylo", "Lyon.Example"},
        {"pylo._domainkey.lyon.example. IN TXT \" v=DKIM1; k=rsa; p=MIIB\" \"IjANBg \"", "", ""},
    };
    for (const auto& c : cases) {
        std::string line;
        Chaine error;
        EXPECT_TRUE(PartnersFile::LineOf(c.text, c.selector, c.domain, line, error))
            << c.text << ": " << error.Text();
        EXPECT_EQ(line, expected) << c.text;
    }
}

// Set replaces the file by a new one (another inode), so a reader never
// sees a part of it, and a failed check leaves the old one as it was.
TEST(PartnersFileTest, SetReplacesTheFileWholeOrNotAtAll) {
    ScratchDirectory scratch;
    const std::string path = scratch.File("partners.conf");
    Chaine error;
    bool replaced = true;
    ASSERT_TRUE(PartnersFile::Set(path, "a._domainkey.lyon.example p=AAAA", replaced, error))
        << error.Text();
    EXPECT_FALSE(replaced);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    ASSERT_TRUE(PartnersFile::Set(path, "A._domainkey.Lyon.example p=BBBB", replaced, error));
    EXPECT_TRUE(replaced);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadBytes(path), "A._domainkey.Lyon.example p=BBBB\n");
    EXPECT_FALSE(PartnersFile::Set(path, "b._domainkey.lyon.example p=", replaced, error));
    EXPECT_EQ(ReadBytes(path), "A._domainkey.Lyon.example p=BBBB\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no file left beside it";
}

}  // namespace
}  // namespace EMapi
