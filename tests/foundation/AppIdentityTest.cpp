// Every case runs in a child process of its own: the identity values cache
// what they find, the skin is read once, and "cdSkin" is fixed on first use,
// all for the life of a process. The parent never touches any of them.
#include "foundation/AppIdentity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "tests/support/ForkedChild.h"

namespace pylo {
namespace {

std::string Str(const Chaine& s) { return std::string(s.Text(), s.Length()); }

// Runs body in a child; the child's failures print there and make it exit 1.
int InChild(const std::function<bool()>& body) {
    return testing_support::RunInChild([&] { return body() ? 0 : 1; });
}

// 1 when got is as expected, else 0 with the difference printed: checks
// joined with "&" all run and print.
int Expect(const char* what, const Chaine& got, const std::string& expected) {
    if (Str(got) == expected) return 1;
    std::fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", what, got.Text(), expected.c_str());
    return 0;
}

std::string ComputerName() {
    struct utsname system {};
    uname(&system);
    return std::string(system.nodename).substr(0, 15);
}

// A skin directory holding the given skin file (or none) as Editor.skn.
class SkinDirectoryFixture : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pylo-skin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::remove((dir_ + "/Editor.skn").c_str());
        rmdir(dir_.c_str());
    }
    void Install(const char* skin) {
        std::ifstream in(skin, std::ios::binary);
        std::ofstream out(dir_ + "/Editor.skn", std::ios::binary);
        out << in.rdbuf();
    }
    void InstallBytes(const std::string& bytes) { std::ofstream(dir_ + "/Editor.skn", std::ios::binary) << bytes; }
    std::string dir_;
};

using AppIdentityTest = SkinDirectoryFixture;

TEST_F(AppIdentityTest, DefaultsWithNoSkinAndAnEmptyDictionary) {
    EXPECT_EQ(InChild([&] {
                  setenv("cdSkin", dir_.c_str(), 1);
                  return Expect("AppSocietyID", AppSocietyID(), "ORX") &
                         Expect("AppSocietyName", AppSocietyName(), "ORX") &
                         Expect("AppShortName", AppShortName(), "") &
                         Expect("FolderSociety", FolderSociety(), "") &
                         Expect("SiteName", SiteName(), ComputerName());
              }),
              0);
}

TEST_F(AppIdentityTest, TheSkinNamesThePublisher) {
    struct Case {
        const char* what;
        const char* skin;      // null: garbage bytes instead
        const char* publishedId;  // "App.SocietyID" in the dictionary, or null
        const char* id;
        const char* name;
    } cases[] = {
        {"full skin", PYLO_SKIN_FULL, "DICO", "SKN", "Skin Society"},
        {"skin without identifier", PYLO_SKIN_NAME_ONLY, "DICO", "DICO", "Skin Society"},
        {"skin without identifier, nothing published", PYLO_SKIN_NAME_ONLY, nullptr, "ORX", "Skin Society"},
        {"a file that is no resource table", nullptr, "DICO", "DICO", "DICO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.skin != nullptr)
            Install(c.skin);
        else
            InstallBytes(std::string(64, '\x7F') + "ELF");
        EXPECT_EQ(InChild([&] {
                      setenv("cdSkin", dir_.c_str(), 1);
                      if (c.publishedId != nullptr) GlobalDico::Process().Set("App.SocietyID", c.publishedId);
                      return Expect("AppSocietyID", AppSocietyID(), c.id) &
                             Expect("AppSocietyName", AppSocietyName(), c.name);
                  }),
                  0);
    }
}

TEST_F(AppIdentityTest, PresenceOfAKeyDecidesNotItsValue) {
    EXPECT_EQ(InChild([&] {
                  setenv("cdSkin", dir_.c_str(), 1);
                  GlobalDico& dico = GlobalDico::Process();
                  dico.Set("app.societyname", "");  // keys match whatever their case
                  dico.Set("SITE.NAME", "");
                  dico.Set("Folder.Society", "");
                  dico.Set("App.SocietyID", "PUB");
                  return Expect("AppSocietyName", AppSocietyName(), "") & Expect("SiteName", SiteName(), "") &
                         Expect("FolderSociety", FolderSociety(), "") &
                         Expect("AppSocietyID", AppSocietyID(), "PUB");
              }),
              0);
    EXPECT_EQ(InChild([&] {
                  setenv("cdSkin", dir_.c_str(), 1);
                  GlobalDico& dico = GlobalDico::Process();
                  dico.Set("site.name", "Lausanne");
                  dico.Set("FOLDER.SOCIETY", "ACME SA");
                  dico.Set("App.SocietyName", "Publisher Inc.");
                  return Expect("SiteName", SiteName(), "Lausanne") &
                         Expect("FolderSociety", FolderSociety(), "ACME SA") &
                         Expect("AppSocietyName", AppSocietyName(), "Publisher Inc.");
              }),
              0);
}

TEST_F(AppIdentityTest, CachedValuesAreFixedOnceNotEmpty) {
    EXPECT_EQ(InChild([&] {
                  setenv("cdSkin", dir_.c_str(), 1);
                  GlobalDico& dico = GlobalDico::Process();
                  bool ok = Expect("AppShortName before publishing", AppShortName(), "");
                  dico.Set("App.ShortName", "GESCOM");
                  ok &= Expect("AppShortName once published", AppShortName(), "GESCOM");
                  dico.Set("App.ShortName", "OTHER");
                  ok &= Expect("AppShortName after a change", AppShortName(), "GESCOM");

                  dico.Set("App.SocietyID", "");  // an empty identifier is looked up again
                  ok &= Expect("AppSocietyID published empty", AppSocietyID(), "");
                  dico.Set("App.SocietyID", "NEW");
                  ok &= Expect("AppSocietyID once published", AppSocietyID(), "NEW");
                  dico.Set("App.SocietyID", "LATER");
                  ok &= Expect("AppSocietyID after a change", AppSocietyID(), "NEW");
                  // The cache is one object: the reference stays valid and current.
                  ok &= &AppShortName() == &AppShortName();
                  return ok;
              }),
              0);
}

TEST_F(AppIdentityTest, AnUnsetSkinDirectoryBecomesTheExecutablesDirectory) {
    EXPECT_EQ(InChild([] {
                  unsetenv("cdSkin");
                  AppSocietyID();
                  const char* value = std::getenv("cdSkin");
                  return value != nullptr && Expect("cdSkin", value, Str(ExeDirectory()));
              }),
              0);
    EXPECT_EQ(InChild([&] {
                  setenv("cdSkin", dir_.c_str(), 1);  // a set directory is kept
                  AppSocietyID();
                  return Expect("cdSkin", GetEnv("cdSkin"), dir_) && Expect("SkinDirectory", SkinDirectory(), dir_);
              }),
              0);
}

}  // namespace
}  // namespace pylo
