// PyloRecipient: its members, the two Set forms and its INI section.
#include "message/PyloRecipient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/message/MessageTesting.h"

namespace {

using pylo::Chaine;
using pylo::message_testing::Text;

// Checks that a party's six values survive the trip through its INI section and that Set, the
// accessors and copying act on the same members. A party is filled with Set, turned into a section
// by AsSection and read back by FromSection; Values then takes the result out through AsSection
// again. Its list follows kKeys, so expected lists run Name, Address, Code, Site, App, Folder,
// while the section itself hands out its keys sorted without regard to case.
const std::vector<std::string> kKeys = {"Name", "Address", "Code", "Site", "App", "Folder"};

// The six values of a party, through its section (Code has no accessor).
std::vector<std::string> Values(const PyloRecipient& party) {
    const EIniFile::SectionDesc section = party.AsSection();
    std::vector<std::string> values;
    for (const std::string& key : kKeys) values.push_back(Text(section[key.c_str()]));
    return values;
}

TEST(PyloRecipient, ADefaultPartyIsEmptyAndStillWritesItsSixKeys) {
    const PyloRecipient party;
    EXPECT_TRUE(party.Recipient().Name().IsEmpty());
    EXPECT_TRUE(party.Recipient().Address().IsEmpty());
    EXPECT_TRUE(party.Site().IsEmpty());
    EXPECT_TRUE(party.App().IsEmpty());
    EXPECT_TRUE(party.Folder().IsEmpty());

    const EIniFile::SectionDesc section = party.AsSection();
    // The exact count matters as much as the keys: with six found below, a count of six leaves no
    // room for a seventh.
    ASSERT_EQ(section.Count(), 6u);
    for (const std::string& key : kKeys) {
        // An absent key also reads as empty, so the presence of the key has to be checked apart
        // from its value.
        EXPECT_TRUE(section.HasKey(key.c_str())) << key;
        EXPECT_TRUE(section[key.c_str()].IsEmpty()) << key;
    }
}

TEST(PyloRecipient, KeysAreSpelledExactly) {
    PyloRecipient party;
    party.Set("N", "a@b", "C", "S", "A", "F");
    const EIniFile::SectionDesc section = party.AsSection();
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < section.Count(); ++i) keys.push_back(Text(section.KeyAt(i)));
    std::vector<std::string> expected = kKeys;
    // KeyAt follows the section's order, so the expected names are sorted the same way: Address,
    // App, Code, Folder, Name, Site. The comparison that follows is exact, and so catches a key
    // written as "name", which a lookup would accept.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return Chaine(a.c_str()).CompareNoCase(b.c_str()) < 0;
    });
    EXPECT_EQ(keys, expected);
}

TEST(PyloRecipient, FromSectionOfAsSectionReproducesEveryMemberExactly) {
    struct Case {
        const char* what;
        std::vector<std::string> values;  // Name, Address, Code, Site, App, Folder
    };
    const std::vector<Case> cases = {
        {"plain", {"Jean Dupont", "jean@site.example", "C1", "Gen\xE8ve", "Compta", "DOS1"}},
        {"letter case", {"jEAN", "JEAN@Site.Example", "c1", "gEN", "cOMPTA", "dos1"}},
        {"blanks and signs", {" a ", "x;y=z", "=", ";", "[s]", "\"q\""}},
        {"empty", {"", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PyloRecipient source;
        EXPECT_TRUE(source.Set(c.values[0].c_str(), c.values[1].c_str(), c.values[2].c_str(),
                               c.values[3].c_str(), c.values[4].c_str(), c.values[5].c_str()));
        PyloRecipient target;
        // The old values make a member that FromSection skips visible, above all in the empty
        // case, where a new party would match by chance.
        target.Set("old", "old@x", "old", "old", "old", "old");
        EXPECT_TRUE(target.FromSection(source.AsSection()));
        EXPECT_EQ(Values(target), c.values);
        // Values goes through AsSection, so if Set and AsSection both exchanged Site and App, the
        // two errors would cancel out there. The accessors read the members directly and would
        // show it.
        EXPECT_EQ(Text(target.Recipient().Name()), c.values[0]);
        EXPECT_EQ(Text(target.Recipient().Address()), c.values[1]);
        EXPECT_EQ(Text(target.Site()), c.values[3]);
        EXPECT_EQ(Text(target.App()), c.values[4]);
        EXPECT_EQ(Text(target.Folder()), c.values[5]);
    }
}

TEST(PyloRecipient, FromSectionOverwritesEveryMemberAndCreatesNoKey) {
    PyloRecipient party;
    party.Set("Name", "a@b", "Code", "Site", "App", "Folder");
    EIniFile::SectionDesc section;
    section.NamedLine("name") = "Other";  // keys are matched without regard to case
    section.NamedLine("ADDRESS") = "o@b";
    section.NamedLine("App") = "Paie";
    const EIniFile::SectionDesc& lookedUp = section;
    EXPECT_TRUE(party.FromSection(lookedUp));
    // Code, Site and Folder are absent from the section, so they become empty rather than keep
    // what Set gave them.
    EXPECT_EQ(Values(party), (std::vector<std::string>{"Other", "o@b", "", "", "Paie", ""}));
    EXPECT_EQ(section.Count(), 3u) << "the lookup of absent keys adds none";
}

TEST(PyloRecipient, SetAssignsEveryMemberAndReturnsTrue) {
    PyloRecipient party;
    EXPECT_TRUE(party.Set(EMapi::ERecipient("R", "r@x"), "C", "S", "A", "F"));
    EXPECT_EQ(Values(party), (std::vector<std::string>{"R", "r@x", "C", "S", "A", "F"}));
    // An empty argument is a value to store, not a request to leave the member as it was.
    EXPECT_TRUE(party.Set("", "", "", "", "", ""));
    EXPECT_EQ(Values(party), (std::vector<std::string>{"", "", "", "", "", ""}));
}

TEST(PyloRecipient, AccessorsReachTheMembersAndCopiesAreIndependent) {
    PyloRecipient party;
    party.Set("N", "n@x", "C", "S", "A", "F");
    party.Site() = "Lausanne";
    party.Recipient().Address() = "m@x";
    const PyloRecipient& constant = party;
    EXPECT_EQ(Text(constant.Site()), "Lausanne");
    // Equal addresses show that both forms of the accessor return the member itself and not a
    // copy.
    EXPECT_EQ(&constant.Site(), &party.Site());

    PyloRecipient copy(party);
    PyloRecipient assigned;
    assigned = party;
    // Changed after both copies were made, so a member shared between them would show "Other" in
    // party or assigned.
    copy.App() = "Other";
    EXPECT_EQ(Values(assigned), (std::vector<std::string>{"N", "m@x", "C", "Lausanne", "A", "F"}));
    EXPECT_EQ(Text(party.App()), "A");
    EXPECT_EQ(Text(copy.Folder()), "F");
}

}  // namespace
