// PyloMailList: Contains answers through its index exactly what a walk of the
// entries under EMapi::EMessage::operator== answers, whatever the order of
// appends and removals, and copies keep their own entries and index once one
// of them changes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "manager/PyloMailList.h"
#include "tests/support/TestSeeds.h"

namespace {

using EMapi::EMessage;

EMessage Mail(const char* messageId, const char* identifier, const char* subject = "") {
    EMessage mail;
    mail.MessageId() = messageId;
    mail.Identifier() = identifier;
    mail.Subject() = subject;
    return mail;
}

bool WalkContains(const std::vector<EMessage>& entries, const EMessage& mail) {
    for (const EMessage& entry : entries)
        if (entry == mail) return true;
    return false;
}

std::string Describe(const EMessage& mail) {
    return "(" + std::string(mail.MessageId().Text()) + "," + mail.Identifier().Text() + "," +
           mail.Subject().Text() + ")";
}

// The equality is not transitive, and Contains must follow it case by case.
TEST(PyloMailList, ContainsFollowsTheMailEquality) {
    struct Case {
        const char* name;
        std::vector<EMessage> entries;
        EMessage query;
        bool contained;
    };
    const Case cases[] = {
        {"same Message-ID, other identifier", {Mail("<a>", "1")}, Mail("<a>", "2"), true},
        {"other Message-ID, same identifier", {Mail("<a>", "1")}, Mail("<b>", "1"), false},
        {"Message-ID case counts", {Mail("<a>", "1")}, Mail("<A>", "2"), false},
        {"entry without Message-ID, same identifier", {Mail("", "1")}, Mail("<b>", "1"), true},
        {"query without Message-ID, same identifier", {Mail("<a>", "1")}, Mail("", "1"), true},
        {"query with Message-ID only", {Mail("", "1")}, Mail("<a>", ""), false},
        {"entry with Message-ID only, query identifier", {Mail("<a>", "")}, Mail("", "1"), false},
        {"entry with Message-ID only, query neither", {Mail("<a>", "")}, Mail("", ""), false},
        {"unsent mails, same subject", {Mail("", "", "s")}, Mail("", "", "s"), true},
        {"unsent mails, other subject", {Mail("", "", "s")}, Mail("", "", "t"), false},
        {"unsent query, mailbox entry", {Mail("<a>", "1", "s")}, Mail("", "", "s"), false},
        {"empty list", {}, Mail("<a>", "1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PyloMailList list;
        for (const EMessage& entry : c.entries) list.Append(entry);
        EXPECT_EQ(list.Contains(c.query), c.contained);
        EXPECT_EQ(WalkContains(c.entries, c.query), c.contained) << "the case itself is wrong";
    }
}

TEST(PyloMailList, RemovingOneOfTwoEqualEntriesKeepsTheOther) {
    PyloMailList list;
    list.Append(Mail("<a>", "1"));
    list.Append(Mail("<a>", "1"));
    list.RemoveAt(0);
    EXPECT_TRUE(list.Contains(Mail("<a>", "")));
    EXPECT_TRUE(list.Contains(Mail("", "1")));
    list.RemoveAt(0);
    EXPECT_FALSE(list.Contains(Mail("<a>", "")));
    EXPECT_FALSE(list.Contains(Mail("", "1")));
}

TEST(PyloMailList, ACopyKeepsItsEntriesAndAnswersWhenTheOtherChanges) {
    PyloMailList source;
    source.Append(Mail("<a>", "1"));
    PyloMailList copy = source;
    source.RemoveAt(0);
    source.Append(Mail("<b>", "2"));
    EXPECT_TRUE(copy.Contains(Mail("<a>", "")));
    EXPECT_FALSE(copy.Contains(Mail("<b>", "")));
    EXPECT_FALSE(source.Contains(Mail("<a>", "")));
    EXPECT_TRUE(source.Contains(Mail("<b>", "")));

    copy.RemoveAll();
    EXPECT_FALSE(copy.Contains(Mail("", "1")));
    EXPECT_TRUE(source.Contains(Mail("", "2")));
}

// Random appends, removals, clearings and copies over three lists, each
// checked against its own vector after every step: same entries in the same
// order, and the same Contains answer for every mail of the pool.
class PyloMailListDifferential : public ::testing::TestWithParam<std::uint64_t> {
protected:
    static constexpr int kLists = 3;
    static constexpr int kSteps = 400;

    PyloMailListDifferential() : random_(GetParam()) {
        for (const char* messageId : {"", "<a@x>", "<b@x>", "<A@x>"})
            for (const char* identifier : {"", "1", "2", "10"})
                for (const char* subject : {"s", "t"})
                    pool_.push_back(Mail(messageId, identifier, subject));
    }

    std::size_t Pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }

    void Step() {
        const std::size_t l = Pick(kLists);
        const std::size_t op = Pick(100);
        if (op < 55) {
            const EMessage& mail = pool_[Pick(pool_.size())];
            what_ = "Append" + Describe(mail) + " to list " + std::to_string(l);
            lists_[l].Append(mail);
            models_[l].push_back(mail);
        } else if (op < 90) {
            if (models_[l].empty()) {
                what_ = "nothing";
                return;
            }
            const std::size_t pos = Pick(models_[l].size());
            what_ = "RemoveAt(" + std::to_string(pos) + ") of list " + std::to_string(l);
            lists_[l].RemoveAt(static_cast<std::uint32_t>(pos));
            models_[l].erase(models_[l].begin() + static_cast<std::ptrdiff_t>(pos));
        } else if (op < 93) {
            what_ = "RemoveAll of list " + std::to_string(l);
            lists_[l].RemoveAll();
            models_[l].clear();
        } else {
            const std::size_t from = Pick(kLists);
            what_ = "list " + std::to_string(l) + " = list " + std::to_string(from);
            lists_[l] = lists_[from];
            models_[l] = models_[from];
        }
    }

    void Check() {
        for (int l = 0; l < kLists; ++l) {
            SCOPED_TRACE("list " + std::to_string(l));
            ASSERT_EQ(lists_[l].Size(), models_[l].size());
            for (std::uint32_t i = 0; i < lists_[l].Size(); ++i) {
                ASSERT_EQ(Describe(lists_[l].At(i)), Describe(models_[l][i])) << "entry " << i;
            }
            for (const EMessage& mail : pool_) {
                ASSERT_EQ(lists_[l].Contains(mail), WalkContains(models_[l], mail))
                    << Describe(mail);
            }
        }
    }

    std::mt19937_64 random_;
    std::vector<EMessage> pool_;
    PyloMailList lists_[kLists];
    std::vector<EMessage> models_[kLists];
    std::string what_;
};

TEST_P(PyloMailListDifferential, ContainsAgreesWithAWalk) {
    pylo::testing_support::RunSteps(
        kSteps, what_, [this] { Step(); }, [this] { Check(); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, PyloMailListDifferential,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
