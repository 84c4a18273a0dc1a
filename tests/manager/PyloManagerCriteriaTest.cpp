// The selection criteria: what the setters store, and which candidates
// iCheckMsg accepts for each criterion, "#" standing for the local values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/AppIdentity.h"
#include "foundation/GlobalDico.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "message/PyloRecipient.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

class CriteriaProbe : public ManagerProbe {
public:
    using PyloManager::iCheckCriteria;
    using PyloManager::iCheckMsg;
    using PyloManager::iCheckRecipient;
};

// Publishes a value of the host's identity for one scope.
class Published {
public:
    Published(const char* key, const char* value) : key_(key) {
        had_ = GlobalDico::Process().Fetch(key_, old_);
        GlobalDico::Process().Set(key_, value);
    }
    ~Published() {
        if (had_) {
            GlobalDico::Process().Set(key_, old_);
        } else {
            GlobalDico::Process().Remove(key_);
        }
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

private:
    Chaine key_;
    Chaine old_;
    bool had_ = false;
};

// Every field of a party set to a value that no criteria item below names,
// so that a test can only pass through the field it is meant to look at.
PyloRecipient Party() {
    PyloRecipient party;
    party.Set("zzz", "zzz", "zzz", "zzz", "zzz", "zzz");
    return party;
}

// A received message of this system with its own mail identity.
PyloMsg Received(const char* identifier) {
    EMapi::EMessage mail;
    mail.Identifier() = identifier;
    mail.MessageId() = Text(std::string("<") + identifier + "@example.org>");
    mail.Subject() = AppSocietyID() + Chaine("Msg :test");
    PyloMsg msg;
    msg.FromMsg(mail, EMapi::ERecipient());
    msg.Sender() = Party();
    msg.Recipient() = Party();
    return msg;
}

class PyloManagerCriteria : public ::testing::Test {
protected:
    // The local values "#" stands for. The short name is cached by the library
    // once read, so the tests use whatever it holds.
    Published site_{"Site.Name", "PARIS"};
    Published folder_{"Folder.Society", "Acme"};
    Published app_{"App.ShortName", "Compta"};
    std::string localApp_ = Str(AppShortName());
};

struct PartyCase {
    PyloCriteria key;
    const char* criteria;
    const char* field;  // the value of the field the key tests
    bool accepted;
};

// "zzz" rows show that the key looks at its own field only. The local values:
// site "PARIS", folder "Acme", application the fixture's.
const PartyCase kPartyCases[] = {
    {CriteriaName, "Jean Dupont", "JEAN dupont", true},
    {CriteriaName, "Jean Dupont", "Marie Curie", false},
    {CriteriaName, "#", "", true},
    {CriteriaName, "#", "Jean Dupont", false},
    {CriteriaName, "zzz", "Jean Dupont", false},
    {CriteriaAddress, "jd@example.org", "JD@Example.ORG", true},
    {CriteriaAddress, "jd@example.org", "jd@example.net", false},
    {CriteriaAddress, "#", "", true},
    {CriteriaAddress, "zzz", "jd@example.org", false},
    {CriteriaSite, "#", "paris", true},
    {CriteriaSite, "#", "LYON", false},
    {CriteriaSite, "#", "", false},
    {CriteriaSite, "Lyon;#", "LYON", true},
    {CriteriaSite, "Lyon;#", "Paris", true},
    {CriteriaSite, "Lyon;#", "Nice", false},
    {CriteriaSite, "zzz", "Paris", false},
    {CriteriaFolder, "Other;#", "OTHER", true},
    {CriteriaFolder, "Other;#", "acme", true},
    {CriteriaFolder, "Other;#", "Else", false},
    {CriteriaFolder, "#", "", false},
    {CriteriaFolder, "zzz", "Acme", false},
    {CriteriaFolderLiteral, "#", "", true},
    {CriteriaFolderLiteral, "#", "Acme", false},
    {CriteriaFolderLiteral, "Acme", "ACME", true},
    {CriteriaFolderLiteral, "zzz", "Acme", false},
    // Several values, empty items, no trimming, "#" only on its own.
    {CriteriaName, "a;b;c", "B", true},
    {CriteriaName, "a;b;c", "d", false},
    {CriteriaName, "a;", "", true},
    {CriteriaName, ";", "", true},
    {CriteriaName, "a", "", false},
    {CriteriaName, " a", "a", false},
    {CriteriaName, "a ", "a", false},
    {CriteriaName, "##", "", false},
    {CriteriaName, "##", "##", true},
    {CriteriaName, " #", "", false},
    // Windows-1252: "Société" against "SOCIÉTÉ".
    {CriteriaFolderLiteral, "Soci\xe9t\xe9", "SOCI\xc9T\xc9", true},
};

// Puts field into the party field that key tests.
void SetField(PyloRecipient& party, PyloCriteria key, const char* field) {
    switch (key) {
        case CriteriaName:
            party.Recipient().Name() = field;
            break;
        case CriteriaAddress:
            party.Recipient().Address() = field;
            break;
        case CriteriaSite:
            party.Site() = field;
            break;
        case CriteriaFolder:
        case CriteriaFolderLiteral:
            party.Folder() = field;
            break;
        case CriteriaApp:
            party.App() = field;
            break;
    }
}

TEST_F(PyloManagerCriteria, EachKeyTestsItsFieldOnEitherParty) {
    for (const PartyCase& c : kPartyCases) {
        for (bool sender : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (sender ? "sender" : "recipient") << " key " << c.key << " \""
                         << c.criteria << "\" field \"" << c.field << "\"");
            CriteriaProbe manager;
            PyloMsg msg = Received("1.1");
            PyloRecipient& party = sender ? msg.Sender() : msg.Recipient();
            SetField(party, c.key, c.field);
            if (sender) {
                manager.SetSenderCriteria(c.key, c.criteria);
            } else {
                manager.SetRecipientCriteria(c.key, c.criteria);
            }
            EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
            EXPECT_EQ(manager.iCheckRecipient(
                          party, sender ? manager.SenderCriteria() : manager.RecipientCriteria()),
                      c.accepted);
            // The other party's tests are empty: it does not matter what it holds.
            EXPECT_TRUE(manager.iCheckRecipient(
                sender ? msg.Recipient() : msg.Sender(),
                sender ? manager.RecipientCriteria() : manager.SenderCriteria()));
        }
    }
}

TEST_F(PyloManagerCriteria, TheApplicationKeyMatchesTheLocalShortNameInAnyCase) {
    ASSERT_FALSE(localApp_.empty());
    std::string upper = localApp_;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string field;
        bool accepted;
    } const cases[] = {{localApp_, true}, {upper, true}, {localApp_ + "2", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        CriteriaProbe manager;
        manager.SetRecipientCriteria(CriteriaApp, "#");
        PyloMsg msg = Received("1.1");
        msg.Recipient().App() = Text(c.field);
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
        msg.Recipient().App() = "zzz";
        msg.Sender().App() = Text(c.field);
        EXPECT_FALSE(manager.iCheckMsg(msg)) << "the sender's App is not the recipient's";
    }
}

TEST_F(PyloManagerCriteria, AKeyOutsideTheTableTestsAnEmptyField) {
    const auto outside = static_cast<PyloCriteria>(7);
    struct Case {
        const char* criteria;
        bool accepted;
    } const cases[] = {{"#", true}, {";", true}, {"x;", true}, {"zzz", false}, {"x", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.criteria);
        CriteriaProbe manager;
        manager.SetRecipientCriteria(outside, c.criteria);
        EXPECT_EQ(manager.RecipientCriteria().Count(), 1u) << "stored like any key";
        EXPECT_EQ(manager.iCheckMsg(Received("1.1")), c.accepted);
    }
}

TEST_F(PyloManagerCriteria, TheLocalValuesAreReadAtEachCheck) {
    CriteriaProbe manager;
    manager.SetRecipientCriteria(CriteriaFolder, "#");
    manager.SetSenderCriteria(CriteriaSite, "#");
    PyloMsg msg = Received("1.1");
    msg.Recipient().Folder() = "Beta";
    msg.Sender().Site() = "Paris";
    EXPECT_FALSE(manager.iCheckMsg(msg));
    {
        Published other("Folder.Society", "beta");
        EXPECT_TRUE(manager.iCheckMsg(msg));
        Published lyon("Site.Name", "LYON");
        EXPECT_FALSE(manager.iCheckMsg(msg)) << "the sender's site is no longer the local one";
    }
    EXPECT_FALSE(manager.iCheckMsg(msg));
}

TEST_F(PyloManagerCriteria, EveryTestOfBothPartiesMustPass) {
    CriteriaProbe manager;
    manager.SetRecipientCriteria(CriteriaFolder, "#");
    manager.SetRecipientCriteria(CriteriaApp, "#");
    manager.SetSenderCriteria(CriteriaSite, "Lyon;Nice");
    struct Case {
        const char* name;
        const char* recipientFolder;
        bool localApp;
        const char* senderSite;
        bool accepted;
    } const cases[] = {
        {"all pass", "ACME", true, "nice", true},
        {"recipient folder fails", "Beta", true, "Nice", false},
        {"recipient application fails", "Acme", false, "Nice", false},
        {"sender site fails", "Acme", true, "Paris", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PyloMsg msg = Received("1.1");
        msg.Recipient().Folder() = c.recipientFolder;
        msg.Recipient().App() = c.localApp ? Text(localApp_) : Chaine("zzz");
        msg.Sender().Site() = c.senderSite;
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
    }
}

struct ValueCase {
    const char* criteria;
    const char* value;
    bool accepted;
};

// One table for both strings; "#" stands for the empty text.
const ValueCase kValueCases[] = {
    {"", "anything", true},
    {"", "", true},
    {"Facture", "FACTURE", true},
    {"Facture", "Avoir", false},
    {"Facture", "", false},
    {"Facture;", "facture", true},
    {"Facture;", "", true},
    {"Facture;", "Avoir", false},
    {"#", "", true},
    {"#", "#", false},
    {"A;B;C", "b", true},
    {"A;B;C", "D", false},
    {" A", "A", false},
    {";", "", true},
};

TEST_F(PyloManagerCriteria, DataCriteriaTestTheDataField) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.criteria << "\" data \"" << c.value << "\"");
        CriteriaProbe manager;
        EXPECT_TRUE(manager.SetDataCriteria(c.criteria));
        EXPECT_EQ(Str(manager.DataCriteria()), c.criteria);
        EXPECT_TRUE(manager.DataCriteria2().IsEmpty());
        PyloMsg msg = Received("1.1");
        msg.Data() = c.value;
        msg.Reference() = "zzz";
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
    }
}

TEST_F(PyloManagerCriteria, ReferenceCriteriaTestTheReferenceField) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(testing::Message()
                     << "\"" << c.criteria << "\" reference \"" << c.value << "\"");
        CriteriaProbe manager;
        EXPECT_TRUE(manager.SetReferenceCriteria(c.criteria));
        EXPECT_EQ(Str(manager.DataCriteria2()), c.criteria);
        EXPECT_TRUE(manager.DataCriteria().IsEmpty()) << "the data criteria stay as they were";
        PyloMsg msg = Received("1.1");
        msg.Reference() = c.value;
        msg.Data() = "zzz";
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
    }
}

TEST_F(PyloManagerCriteria, DataAndReferenceCriteriaAreSeparateTests) {
    struct Case {
        const char* data;
        const char* reference;
        bool accepted;
    } const cases[] = {
        {"Facture", "F-001", true},
        {"Facture", "Facture", false},
        {"F-001", "F-001", false},
        {"Avoir", "F-001", false},
    };
    CriteriaProbe manager;
    manager.SetDataCriteria("Facture");
    manager.SetReferenceCriteria("F-001;F-002");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << " / " << c.reference);
        PyloMsg msg = Received("1.1");
        msg.Data() = c.data;
        msg.Reference() = c.reference;
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
    }
    // Turning one off leaves the other.
    manager.SetReferenceCriteria("");
    PyloMsg msg = Received("1.1");
    msg.Data() = "facture";
    msg.Reference() = "anything";
    EXPECT_TRUE(manager.iCheckMsg(msg));
    manager.SetDataCriteria("");
    msg.Data() = "anything";
    EXPECT_TRUE(manager.iCheckMsg(msg));
}

TEST_F(PyloManagerCriteria, WithoutCriteriaEveryNewMessageIsAccepted) {
    CriteriaProbe manager;
    EXPECT_TRUE(manager.iCheckMsg(PyloMsg())) << "a new message of this application";
    PyloMsg msg = Received("1.1");
    msg.Data() = "anything";
    msg.Reference() = "";
    msg.Sender().Set("", "", "", "", "", "");
    EXPECT_TRUE(manager.iCheckMsg(msg));
}

TEST_F(PyloManagerCriteria, APendingOrDiscardedMessageIsRefusedWhateverTheCriteria) {
    CriteriaProbe manager;
    PyloMsg pending = Received("1.1");
    PyloMsg discarded = Received("1.2");
    manager.Pending().Append(pending.GetMessage());
    manager.Discarded().Append(discarded.GetMessage());
    EXPECT_FALSE(manager.iCheckMsg(pending));
    EXPECT_FALSE(manager.iCheckMsg(discarded));
    EXPECT_TRUE(manager.iCheckMsg(Received("1.3")));

    // Criteria that every candidate passes change nothing.
    manager.SetDataCriteria(";#");
    manager.SetRecipientCriteria(CriteriaName, "zzz");
    EXPECT_FALSE(manager.iCheckMsg(pending));
    EXPECT_FALSE(manager.iCheckMsg(discarded));
    EXPECT_TRUE(manager.iCheckMsg(Received("1.3")));
}

std::vector<std::string> Tests(const FAssociative<PyloCriteria, Chaine>& tests) {
    std::vector<std::string> out;
    for (const auto& test : tests) out.push_back(std::to_string(test.key) + "=" + Str(test.value));
    return out;
}

TEST_F(PyloManagerCriteria, SettingAKeyReplacesItInPlaceAndAnEmptyStringRemovesIt) {
    using Setter = bool (PyloManager::*)(PyloCriteria, const Chaine&);
    struct Side {
        const char* name;
        Setter set;
        FAssociative<PyloCriteria, Chaine>& (ManagerProbe::*tests)();
        FAssociative<PyloCriteria, Chaine>& (ManagerProbe::*other)();
    } const sides[] = {
        {"sender", &PyloManager::SetSenderCriteria, &ManagerProbe::SenderCriteria,
         &ManagerProbe::RecipientCriteria},
        {"recipient", &PyloManager::SetRecipientCriteria, &ManagerProbe::RecipientCriteria,
         &ManagerProbe::SenderCriteria},
    };
    using V = std::vector<std::string>;
    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        CriteriaProbe manager;
        auto set = [&](PyloCriteria key, const char* criteria) {
            EXPECT_TRUE((manager.*side.set)(key, criteria));
            return Tests((manager.*side.tests)());
        };
        EXPECT_EQ(set(CriteriaSite, "Lyon"), V({"2=Lyon"}));
        EXPECT_EQ(set(CriteriaApp, "#"), V({"2=Lyon", "4=#"}));
        EXPECT_EQ(set(CriteriaSite, "Nice;#"), V({"2=Nice;#", "4=#"}));
        EXPECT_EQ(set(CriteriaName, ""), V({"2=Nice;#", "4=#"})) << "absent: nothing to remove";
        EXPECT_EQ(set(CriteriaSite, ""), V({"4=#"}));
        EXPECT_EQ(set(CriteriaSite, "Lyon"), V({"4=#", "2=Lyon"})) << "set again: at the end";
        EXPECT_TRUE((manager.*side.other)().IsEmpty());
    }
}

TEST_F(PyloManagerCriteria, ResetLeavesOnlyTheOwnFolderAndApplicationTests) {
    using V = std::vector<std::string>;
    struct Case {
        bool ownFolder;
        bool ownApp;
        V recipient;
    } const cases[] = {
        {false, false, V{}},
        {true, false, V{"3=#"}},
        {false, true, V{"4=#"}},
        {true, true, V{"3=#", "4=#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ownFolder << c.ownApp);
        CriteriaProbe manager;
        manager.SetDataCriteria("Facture");
        manager.SetReferenceCriteria("F-001");
        manager.SetSenderCriteria(CriteriaName, "Jean");
        manager.SetRecipientCriteria(CriteriaApp, "Paie");
        manager.SetRecipientCriteria(CriteriaSite, "Lyon");
        EXPECT_TRUE(manager.ResetCriteria(c.ownFolder, c.ownApp));
        EXPECT_EQ(Tests(manager.RecipientCriteria()), c.recipient);
        EXPECT_TRUE(manager.SenderCriteria().IsEmpty());
        EXPECT_TRUE(manager.DataCriteria().IsEmpty());
        EXPECT_TRUE(manager.DataCriteria2().IsEmpty());

        // Only messages to the local folder and application, when asked.
        PyloMsg msg = Received("1.1");
        msg.Recipient().Folder() = "acme";
        msg.Recipient().App() = Text(localApp_);
        EXPECT_TRUE(manager.iCheckMsg(msg));
        msg.Recipient().Folder() = "Beta";
        EXPECT_EQ(manager.iCheckMsg(msg), !c.ownFolder);
    }
}

TEST_F(PyloManagerCriteria, ItemsAreTestedInOrderUntilOneHolds) {
    CriteriaProbe manager;
    struct Case {
        std::vector<const char*> items;
        const char* local;
        const char* field;
        bool result;
    } const cases[] = {
        {{}, "", "", false},
        {{"#"}, "Acme", "ACME", true},
        {{"#"}, "", "", true},
        {{"#"}, "Acme", "#", false},
        {{"x", "#"}, "Acme", "acme", true},
        {{"x", "y"}, "Acme", "Y", true},
        {{"x", "y"}, "Acme", "Acme", false},
        {{""}, "Acme", "", true},
    };
    for (const Case& c : cases) {
        PTableau<Chaine> items;
        for (const char* item : c.items) items.Append(item);
        EXPECT_EQ(manager.iCheckCriteria(items, c.local, c.field), c.result)
            << c.items.size() << " items, local " << c.local << ", field " << c.field;
    }
}

TEST_F(PyloManagerCriteria, ACopyTakesTheCriteriaAlong) {
    CriteriaProbe source;
    source.SetDataCriteria("Facture");
    source.SetReferenceCriteria("F-001");
    source.SetRecipientCriteria(CriteriaFolder, "#");
    CriteriaProbe copy;
    copy = source;
    source.ResetCriteria(false, false);
    EXPECT_EQ(Str(copy.DataCriteria()), "Facture");
    EXPECT_EQ(Str(copy.DataCriteria2()), "F-001");
    EXPECT_EQ(Tests(copy.RecipientCriteria()), std::vector<std::string>({"3=#"}));
}

// The signer criteria: "#" any signer, another item one domain in any case;
// an unsigned message passes no signer test, not even an empty item.
TEST_F(PyloManagerCriteria, SignerCriteriaAcceptOnlyTheSignersNamed) {
    const struct {
        const char* criteria;
        const char* signer;
        bool accepted;
    } cases[] = {
        {"", "", true},
        {"", "lyon.example", true},
        {"#", "lyon.example", true},
        {"#", "", false},
        {"paris.example;LYON.example", "lyon.example", true},
        {"paris.example", "lyon.example", false},
        {"lyon.example;", "", false},
        {";", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.criteria << "\" signer " << c.signer);
        CriteriaProbe manager;
        EXPECT_TRUE(manager.SetSignerCriteria(c.criteria));
        EMapi::EMessage mail = Received("1.1").GetMessage();
        mail.Signer() = c.signer;
        PyloMsg msg;
        msg.FromMsg(mail, EMapi::ERecipient());
        EXPECT_EQ(Str(msg.Signer()), c.signer);
        EXPECT_EQ(manager.iCheckMsg(msg), c.accepted);
        manager.ResetCriteria(false, false);
        EXPECT_TRUE(manager.iCheckMsg(msg)) << "reset: no signer test";
    }
}

}  // namespace
}  // namespace pylo::manager_testing
