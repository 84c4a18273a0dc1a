// The manager's members after construction, and what copies and assignment
// share with their source.
#include <gtest/gtest.h>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

// Checks what a manager starts with, what a copy shares with its source, and the mail list and
// clock that managers use. Sharing is shown by comparing addresses, separation by changing one
// side and reading the other: lists part at the first change, while the mail session stays one
// object for its holders. Mail() fills in the identifier and the Message-ID, the two values that
// decide whether the list takes two mails as equal. Only the logon test needs the ManagerTest
// fixture.
EMapi::EMessage Mail(const char* identifier, const char* messageId) {
    EMapi::EMessage mail;
    mail.Identifier() = identifier;
    mail.MessageId() = messageId;
    return mail;
}

TEST(PyloManagerState, ANewManagerHoldsNothing) {
    ManagerProbe manager;
    EXPECT_TRUE(manager.UserName().IsEmpty());
    EXPECT_TRUE(manager.Password().IsEmpty());
    EXPECT_TRUE(manager.Provider().IsEmpty());
    EXPECT_TRUE(manager.Dll().IsEmpty());
    EXPECT_FALSE(manager.UseExplicitLogin());
    EXPECT_FALSE(manager.KeepConnected());
    EXPECT_FALSE(manager.AutoRefresh());
    EXPECT_FALSE(manager.CheckOnStart());
    EXPECT_EQ(manager.CheckTime(), 0u);
    // Unlike the other texts checked here, the sub key does not start empty, so an unconfigured
    // manager already has a key to load from and save to.
    EXPECT_EQ(Str(manager.SubKey()), "Pylo");
    EXPECT_FALSE(manager.Loaded());
    EXPECT_FALSE(manager.Scanned());
    EXPECT_TRUE(manager.LastCheckTime().IsNull());
    EXPECT_TRUE(manager.LastFolderSociety().IsEmpty());
    EXPECT_TRUE(manager.DataCriteria().IsEmpty());
    EXPECT_TRUE(manager.DataCriteria2().IsEmpty());
    EXPECT_EQ(manager.RecipientCriteria().Count(), 0u);
    EXPECT_EQ(manager.SenderCriteria().Count(), 0u);
    EXPECT_TRUE(manager.Pending().IsEmpty());
    EXPECT_TRUE(manager.Discarded().IsEmpty());
    EXPECT_FALSE(manager.Session().IsLoggedOn());
}

TEST(PyloManagerState, SetSubKeyTakesAnyNameUnchanged) {
    ManagerProbe manager;
    // A setter that trimmed, refused an empty name or changed the separator would fail on one of
    // these.
    for (const char* name : {"", "Pylo\\Site2", "  spaced  ", "Pylo"}) {
        EXPECT_TRUE(manager.SetSubKey(name));
        EXPECT_EQ(Str(manager.SubKey()), name);
    }
}

TEST(PyloManagerState, ACopySharesStringsListsAndSessionAndCopiesTheRest) {
    ManagerProbe source;
    // The values differ from the defaults, so a member the copy missed would show up, for example
    // as a check time of 0 instead of 300.
    source.SetLoginInfos(true, true, "jdupont", "s3cret");
    source.SetCheckInfos(true, true, 300);
    source.SetSubKey("Pylo\\Site2");
    source.Pending().Append(Mail("1.1", "<a@x>"));
    source.Discarded().Append(Mail("1.2", "<b@x>"));
    source.RecipientCriteria()[CriteriaApp] = "#";

    ManagerProbe copy(source);
    // EXPECT_EQ on two char pointers compares addresses. EXPECT_STREQ would also pass for two
    // separate buffers with equal text.
    EXPECT_EQ(copy.UserName().Text(), source.UserName().Text()) << "strings share storage";
    EXPECT_EQ(copy.Password().Text(), source.Password().Text());
    EXPECT_EQ(Str(copy.SubKey()), "Pylo\\Site2");
    EXPECT_TRUE(copy.UseExplicitLogin());
    EXPECT_TRUE(copy.KeepConnected());
    EXPECT_TRUE(copy.CheckOnStart());
    EXPECT_TRUE(copy.AutoRefresh());
    EXPECT_EQ(copy.CheckTime(), 300u);
    EXPECT_EQ(&copy.Session().Session(), &source.Session().Session()) << "one mail session";
    // Must come before the changes below, which separate the lists. It also shows that reading
    // through At() does not detach them.
    EXPECT_EQ(&copy.Pending().At(0), &source.Pending().At(0)) << "lists share storage";
    // Two managers hold the list and the count is 1, so it counts the holders beyond the first.
    EXPECT_EQ(copy.Pending().Entries().ShareCount(), 1u);
    EXPECT_EQ(copy.Discarded().Entries().ShareCount(), 1u);

    // Copy on write: changes to the copy leave the source as it was.
    copy.Pending().Append(Mail("1.3", "<c@x>"));
    // The copy has to let go of the shared storage and not clear it, or the source would lose its
    // mail too.
    copy.Discarded().RemoveAll();
    copy.RecipientCriteria()[CriteriaApp] = "Stock";
    copy.SenderCriteria()[CriteriaSite] = "SITE-B";
    EXPECT_EQ(source.Pending().Size(), 1u);
    EXPECT_EQ(copy.Pending().Size(), 2u);
    EXPECT_EQ(source.Discarded().Size(), 1u);
    // Lookup reads without changing the list, whereas [] adds an entry that is missing, as the
    // lines above use it to do.
    EXPECT_EQ(Str(*source.RecipientCriteria().Lookup(CriteriaApp)), "#");
    EXPECT_EQ(source.SenderCriteria().Count(), 0u);
}

TEST(PyloManagerState, AssignmentReplacesEveryMemberAndTakesTheSourceSession) {
    ManagerProbe source;
    source.SetLoginInfos(false, true, "jdupont", "s3cret");
    source.SetCheckInfos(false, true, 60);
    source.Pending().Append(Mail("1.1", "<a@x>"));
    ManagerProbe target;
    // The flags are the reverse of the source's and 5 stands against 60, so a member left out of
    // the assignment keeps a visibly wrong value.
    target.SetCheckInfos(true, false, 5);
    target.SetSubKey("Other");
    target.Discarded().Append(Mail("2.1", "<z@x>"));
    target.SenderCriteria()[CriteriaName] = "x";

    target = source;
    EXPECT_EQ(Str(target.UserName()), "jdupont");
    EXPECT_FALSE(target.CheckOnStart());
    EXPECT_TRUE(target.AutoRefresh());
    EXPECT_EQ(target.CheckTime(), 60u);
    // The source never set its sub key. Its default still replaces "Other", so assignment does not
    // skip members left at their defaults.
    EXPECT_EQ(Str(target.SubKey()), "Pylo");
    EXPECT_EQ(target.Pending().Size(), 1u);
    EXPECT_TRUE(target.Discarded().IsEmpty());
    EXPECT_EQ(target.SenderCriteria().Count(), 0u);
    EXPECT_EQ(&target.Session().Session(), &source.Session().Session());
}

// A logged-on session survives self-assignment and the end of a copy.
class PyloManagerSessionState : public ManagerTest {};

TEST_F(PyloManagerSessionState, SelfAssignmentAndCopiesKeepTheSessionLoggedOn) {
    ManagerProbe manager;
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    const EMapi::EMapiSession* session = &manager.Session().Session();

    // Assigning through a reference avoids the self-assignment warning some compilers give. An
    // operator that released its session before taking the source's would lose it here.
    PyloManager& same = manager;
    manager = same;
    EXPECT_EQ(&manager.Session().Session(), session);
    EXPECT_TRUE(manager.Session().IsLoggedOn());

    {
        // The inner block ends the copy's life before the check after it, so its destructor runs
        // while the original still uses the session.
        ManagerProbe copy(manager);
        EXPECT_TRUE(copy.Session().IsLoggedOn()) << "the copy starts with the source's state";
    }
    EXPECT_TRUE(manager.Session().IsLoggedOn()) << "the end of a copy does not log off";

    // A manager assigned away from its session leaves it to its other holders.
    ManagerProbe holder(manager);
    // The holder is made first, so the session outlives this assignment. The temporary brings a
    // session that was never logged on, and the manager takes over that state.
    manager = ManagerProbe();
    EXPECT_FALSE(manager.Session().IsLoggedOn());
    EXPECT_TRUE(holder.Session().IsLoggedOn());
}

TEST(PyloMailList, ContainsUsesTheMailEquality) {
    PyloMailList list;
    EXPECT_FALSE(list.Contains(Mail("1.1", "<a@x>")));
    list.Append(Mail("1.1", "<a@x>"));
    // With no Message-ID, this mail can only be matched by its identifier.
    list.Append(Mail("1.2", ""));
    EXPECT_TRUE(list.Contains(Mail("9.9", "<a@x>"))) << "same Message-ID";
    EXPECT_TRUE(list.Contains(Mail("1.2", ""))) << "same identifier, no Message-ID";
    // The Message-ID outweighs the identifier: 1.1 is in the list, but under another Message-ID,
    // so this is a different mail.
    EXPECT_FALSE(list.Contains(Mail("1.1", "<other@x>")));
    // Later entries move up, so mail 1.2 goes from index 1 to index 0.
    list.RemoveAt(0);
    EXPECT_FALSE(list.Contains(Mail("1.1", "<a@x>")));
    EXPECT_EQ(Str(list.At(0).Identifier()), "1.2");
}

// The manager's time source: fixed instants for the tests, else the clock.
TEST(ManagerClockTest, AFixedInstantHoldsUntilReleased) {
    const pylo::ETimeStamp instant = pylo::ETimeStamp::FromDate(2026, 12, 1, 8, 0, 0);
    EXPECT_FALSE(ManagerClock::IsFixed());
    ManagerClock::Set(instant);
    EXPECT_TRUE(ManagerClock::IsFixed());
    EXPECT_EQ(ManagerClock::Now(), instant);
    EXPECT_EQ(ManagerClock::Now(), instant) << "a fixed clock does not move by itself";

    // Time is counted in ticks, 10000000 to the second, so this is 61 seconds.
    ManagerClock::Advance(61 * 10000000LL);
    EXPECT_EQ(ManagerClock::Now() - instant, 61 * 10000000LL);
    // After 61 seconds forward and 3600 back, the clock stands 3539 seconds before the instant.
    ManagerClock::Advance(-3600 * 10000000LL);
    EXPECT_LT(ManagerClock::Now(), instant) << "the clock can be set back";

    // A null time stamp releases the clock. The fixed instant is static state, so leaving it set
    // would reach later tests in the same process.
    ManagerClock::Set(pylo::ETimeStamp());
    EXPECT_FALSE(ManagerClock::IsFixed());
    // Read before the manager's clock, so that it is a lower bound. The limit of 60 seconds leaves
    // room for a slow machine.
    const pylo::ETimeStamp before = pylo::ETimeStamp::Now();
    const pylo::ETimeStamp now = ManagerClock::Now();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60 * 10000000LL);
}

}  // namespace
}  // namespace pylo::manager_testing
