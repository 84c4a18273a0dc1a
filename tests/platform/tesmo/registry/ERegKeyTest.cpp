#include "platform/tesmo/registry/ERegKey.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "tests/platform/tesmo/registry/SettingsTesting.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/ScopedEnvironment.h"

namespace pylo::testing_support {
namespace {

constexpr std::uint32_t kRoot = ERegKey::kApplicationRoot;

std::string PasswdHome() {
    const passwd* entry = getpwuid(getuid());
    return entry == nullptr ? std::string() : entry->pw_dir;
}

using ERegKeyTest = SettingsTest;

TEST_F(ERegKeyTest, TheSettingsDirectoryComesFromTheSetterOrTheEnvironment) {
    const std::string passwdHome = PasswdHome();
    const struct {
        const char* own;   // PYLO_SETTINGS_DIR
        const char* xdg;   // XDG_CONFIG_HOME
        const char* home;  // HOME
        std::string expected;
    } cases[] = {
        {"/srv/settings", "/xdg", "/home/u", "/srv/settings"},
        {nullptr, "/xdg", "/home/u", "/xdg/pylo"},
        {"relative/dir", "/xdg/", "/home/u", "/xdg/pylo"},  // only absolute paths count
        {"", "relative", "/home/u", "/home/u/.config/pylo"},
        {nullptr, nullptr, "/home/u/", "/home/u/.config/pylo"},
        {nullptr, nullptr, nullptr, passwdHome + "/.config/pylo"},
        {nullptr, nullptr, "relative", passwdHome + "/.config/pylo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const EnvironmentValue own("PYLO_SETTINGS_DIR", c.own);
        const EnvironmentValue xdg("XDG_CONFIG_HOME", c.xdg);
        const EnvironmentValue home("HOME", c.home);
        EXPECT_EQ(Str(ERegKey::ApplicationRoot()), c.expected);
        EXPECT_EQ(Str(ERegKey("Pylo", kRoot).SettingsPath()), c.expected + "/settings.conf");
    }

    // The host's choice comes first; a relative one is refused.
    ASSERT_TRUE(ERegKey::SetApplicationRoot((base_ + "/chosen").c_str()));
    EXPECT_EQ(Str(ERegKey::ApplicationRoot()), base_ + "/chosen");
    EXPECT_FALSE(ERegKey::SetApplicationRoot("not/absolute"));
    EXPECT_EQ(Str(ERegKey::ApplicationRoot()), base_ + "/chosen");
    ERegKey chosen("Pylo", kRoot);
    ASSERT_TRUE(chosen["Value"].Set(1u));
    EXPECT_TRUE(PathExists(base_ + "/chosen/settings.conf"));
    EXPECT_FALSE(PathExists(dir_));

    // A key keeps the directory it was made with.
    ASSERT_TRUE(ERegKey::SetApplicationRoot(Chaine()));
    EXPECT_EQ(Str(ERegKey::ApplicationRoot()), dir_);
    EXPECT_EQ(chosen["Value"].Get(0u), 1u);
    EXPECT_FALSE(ERegKey("Pylo", kRoot).ValueExist("Value"));
}

TEST_F(ERegKeyTest, OtherRootsCannotBeUsed) {
    for (const std::uint32_t root : {0u, 0x80000000u, 0x80000001u, 0x80000002u, 0x80000011u}) {
        SCOPED_TRACE(root);
        ERegKey key("Pylo", root);
        EXPECT_FALSE(key.Create());
        EXPECT_FALSE(key.CanRead());
        EXPECT_FALSE(key.CanWrite());
        EXPECT_FALSE(key["Value"].Set("x"));
        EXPECT_FALSE(key["Value"].Exists());
        EXPECT_TRUE(key.SettingsPath().IsEmpty());
    }
    EXPECT_FALSE(PathExists(dir_));
}

TEST_F(ERegKeyTest, SubKeySpellingsNameOneKey) {
    ASSERT_TRUE(ERegKey("Pylo\\Site2", kRoot)["Server"].Set("imap.example.com"));
    const struct {
        const char* spelling;
        const char* name;  // the section, as this key spells it
    } cases[] = {
        {"Pylo\\Site2", "Pylo/Site2"},     {"Pylo/Site2", "Pylo/Site2"},
        {"pylo\\SITE2", "pylo/SITE2"},     {"\\Pylo\\\\Site2\\", "Pylo/Site2"},
        {"//Pylo/\\site2/", "Pylo/site2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        ERegKey key(c.spelling, kRoot);
        EXPECT_EQ(Str(key.Name()), c.name);
        EXPECT_TRUE(key.CanRead());
        EXPECT_EQ(Str(key["Server"].Get("")), "imap.example.com");
    }
    EXPECT_EQ(FileText().find("SITE2"), std::string::npos);  // the file keeps the first spelling
}

TEST_F(ERegKeyTest, AKeyAndItsSubKeysAreSeparate) {
    ERegKey top("Pylo", kRoot);
    ERegKey site("Pylo\\Site2", kRoot);
    ERegKey deeper("Pylo\\Site2\\Deeper", kRoot);
    ASSERT_TRUE(top["Name"].Set("top"));
    ASSERT_TRUE(site["Name"].Set("site"));
    ASSERT_TRUE(deeper["Other"].Set(3u));
    EXPECT_EQ(Str(top["Name"].Get("")), "top");
    EXPECT_EQ(Str(site["Name"].Get("")), "site");
    EXPECT_FALSE(site.ValueExist("Other"));
    EXPECT_FALSE(top.ValueExist("Other"));

    ASSERT_TRUE(site.Clean());
    EXPECT_FALSE(site.ValueExist("Name"));
    EXPECT_TRUE(site.CanRead());  // the key stays, empty
    EXPECT_EQ(Str(top["Name"].Get("")), "top");
    EXPECT_EQ(deeper["Other"].Get(0u), 3u);
}

TEST_F(ERegKeyTest, CreateMakesAnEmptyKey) {
    ERegKey key("Pylo\\Empty", kRoot);
    EXPECT_FALSE(key.CanRead());
    EXPECT_TRUE(key.CanWrite());
    EXPECT_FALSE(PathExists(dir_));  // CanWrite changes nothing
    ASSERT_TRUE(key.Create());
    EXPECT_TRUE(key.CanRead());
    EXPECT_TRUE(key.Create());
    EXPECT_FALSE(ERegKey("Pylo", kRoot).CanRead());  // no parent key is implied
    EXPECT_NE(FileText().find("[Pylo/Empty]\n"), std::string::npos) << FileText();

    ERegKey rootKey("", kRoot);
    ASSERT_TRUE(rootKey["Top"].Set(1u));
    EXPECT_TRUE(rootKey.CanRead());
    EXPECT_EQ(ERegKey("\\", kRoot)["Top"].Get(0u), 1u);
}

TEST_F(ERegKeyTest, CleanRemovesEveryValueOfTheKey) {
    ERegKey key("Pylo", kRoot);
    const unsigned char bytes[] = {1, 2};
    ASSERT_TRUE(key["A"].Set("a"));
    ASSERT_TRUE(key["B"].Set(2u));
    ASSERT_TRUE(key["C"].SetBinary(bytes, sizeof bytes));
    ASSERT_TRUE(ERegKey("Other", kRoot)["A"].Set("other"));
    ASSERT_TRUE(key.Clean());
    for (const char* name : {"A", "B", "C"}) EXPECT_FALSE(key.ValueExist(name)) << name;
    EXPECT_TRUE(key.CanRead());
    EXPECT_EQ(Str(ERegKey("Other", kRoot)["A"].Get("")), "other");
    EXPECT_TRUE(key.Clean());
    EXPECT_TRUE(ERegKey("Missing", kRoot).Clean());
}

TEST_F(ERegKeyTest, AStoreThatCannotBeUsedRefusesEverything) {
    const struct {
        const char* what;
        std::function<std::string(const std::string& base)> make;  // returns the settings directory
    } cases[] = {
        {"a directory under a regular file",
         [](const std::string& base) {
             WriteText(base + "/file", "x");
             return base + "/file/settings";
         }},
        {"the directory is a regular file",
         [](const std::string& base) {
             WriteText(base + "/settings-file", "x");
             return base + "/settings-file";
         }},
        {"the settings file is a directory",
         [](const std::string& base) {
             mkdir((base + "/odd").c_str(), 0700);
             mkdir((base + "/odd/settings.conf").c_str(), 0700);
             return base + "/odd";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = c.make(base_);
        ASSERT_TRUE(ERegKey::SetApplicationRoot(dir.c_str()));
        ERegKey key("Pylo", kRoot);
        EXPECT_FALSE(key.CanRead());
        EXPECT_FALSE(key.CanWrite());
        EXPECT_FALSE(key.Create());
        EXPECT_FALSE(key["Value"].Set("x"));
        EXPECT_FALSE(key["Value"].Exists());
        EXPECT_EQ(Str(key["Value"].Get("default")), "default");
    }
}

// Runs body as the user nobody in a child process; its exit status.
int AsNobody(const std::function<int()>& body) {
    return RunInChild([&body] {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            return 90;
        return body();
    });
}

TEST_F(ERegKeyTest, AnotherUserCannotWriteTheStore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ERegKey key("Pylo", kRoot);
    ASSERT_TRUE(key["Secret"].Set("value"));
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);  // others may reach the settings directory

    // As it is made: the owner's alone.
    EXPECT_EQ(AsNobody([] {
                  ERegKey key("Pylo", kRoot);
                  if (key.CanRead() || key.CanWrite()) return 1;
                  if (key["Secret"].Exists() || key["Other"].Set("x") || key.Create()) return 2;
                  return 0;
              }),
              0);

    // Opened for reading by hand: readable, still not writable.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(FilePath().c_str(), 0644), 0);
    const std::string before = FileText();
    EXPECT_EQ(AsNobody([] {
                  ERegKey key("Pylo", kRoot);
                  if (!key.CanRead() || key.CanWrite()) return 1;
                  if (Str(key["Secret"].Get("")) != "value") return 2;
                  if (!key.Create()) return 3;  // it exists
                  if (key["Other"].Set("x") || key["Secret"].Delete() || key.Clean()) return 4;
                  if (!key["Absent"].Delete()) return 5;  // nothing to do
                  return 0;
              }),
              0);
    EXPECT_EQ(FileText(), before);
}

TEST_F(ERegKeyTest, TheStoreIsPrivateToItsOwner) {
    const mode_t oldMask = umask(0);
    const std::string dir = base_ + "/a/b/settings";
    ASSERT_TRUE(ERegKey::SetApplicationRoot(dir.c_str()));
    ERegKey key("Pylo", kRoot);
    const bool written = key["Value"].Set("x");
    umask(oldMask);
    ASSERT_TRUE(written);
    for (const std::string& created : {base_ + "/a", base_ + "/a/b", dir})
        EXPECT_EQ(Mode(created), 0700u) << created;
    EXPECT_EQ(Mode(dir + "/settings.conf"), 0600u);
    EXPECT_EQ(Mode(dir + "/settings.lock"), 0600u);

    // A file opened up by hand is private again after the next write.
    ASSERT_EQ(chmod((dir + "/settings.conf").c_str(), 0644), 0);
    ASSERT_TRUE(key["Value"].Set("y"));
    EXPECT_EQ(Mode(dir + "/settings.conf"), 0600u);

    // An existing directory keeps its mode.
    ASSERT_EQ(chmod(base_.c_str(), 0750), 0);
    ASSERT_TRUE(ERegKey::SetApplicationRoot(base_.c_str()));
    ASSERT_TRUE(ERegKey("Pylo", kRoot)["Value"].Set("z"));
    EXPECT_EQ(Mode(base_), 0750u);
    EXPECT_EQ(Mode(base_ + "/settings.conf"), 0600u);
}

TEST_F(ERegKeyTest, SubKeysAndNamesNeverReachAnotherFile) {
    const struct {
        const char* subKey;
        const char* section;
    } cases[] = {
        {"../other", "../other"},
        {"..\\..\\escape", "../../escape"},
        {"/etc/passwd", "etc/passwd"},
        {"a/../../b", "a/../../b"},
        {"..", ".."},
        {".", "."},
        {"settings.lock", "settings.lock"},
        {"settings.conf.new", "settings.conf.new"},
        {"../settings/settings.conf", "../settings/settings.conf"},
    };
    const std::string file = dir_ + "/settings.conf";
    std::uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subKey);
        ERegKey key(c.subKey, kRoot);
        EXPECT_EQ(Str(key.Name()), c.section);
        EXPECT_EQ(Str(key.SettingsPath()), file);
        ASSERT_TRUE(key["../../value"].Set(++n));
        ASSERT_TRUE(key["/etc/shadow"].Set("x"));
        EXPECT_FALSE(ERegKey("Pylo", kRoot).ValueExist("../../value"));
    }
    n = 0;
    for (const auto& c : cases)
        EXPECT_EQ(ERegKey(c.subKey, kRoot)["../../value"].Get(0u), ++n) << c.subKey;
    EXPECT_EQ(DirectoryEntries(dir_), (std::vector<std::string>{"settings.conf", "settings.lock"}));
    EXPECT_EQ(DirectoryEntries(base_), std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace pylo::testing_support
