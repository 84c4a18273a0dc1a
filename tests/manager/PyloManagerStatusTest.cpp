// The manager's status: what Status() says after scans that went right and
// wrong, the published file, and its text form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "manager/PyloStatus.h"
#include "message/PyloMsg.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

// Follows one manager's status through scans that succeed and fail, then checks the published
// file, the text form and the file's path. The clock stands at kStart and is moved by hand, so
// expected times are exact sums and not ranges. Status() is called again after each step, and the
// results are kept apart to show what moved and what stayed. The text and path tests need no
// manager and no scan.
constexpr std::int64_t kSecond = 10000000;
constexpr std::int64_t kStart = 638000000000000000;

class PyloManagerStatus : public ManagerTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the instant set here is the one in force when a test
        // begins.
        ManagerTest::SetUp();
        ManagerClock::Set(ETimeStamp::FromTicks(kStart));
    }

    // Makes the default provider's store unusable: it lies below a file.
    void BlockTheStore() {
        WriteFile(root_ + "/blocker", "not a directory");
        // The configuration is rewritten so that the store's path runs through a regular file and
        // cannot be opened or created. The provider keeps its name and stays the default, so the
        // manager still goes to it.
        WriteFile(root_ + "/system.conf",
                  "[Office mail]\nstore = maildir://" + root_ +
                      "/blocker/office/\ntransport = local\naddress = office@example.org\n"
                      "default = yes\n\n");
    }
};

// The steps build on each other: no scan yet, a success at 0 seconds, a failed scan at 61, and an
// error of another operation at 66.
TEST_F(PyloManagerStatus, SaysHowTheScansWent) {
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    // Comes after the load, which would set the time back to 0 from a key without a Time value.
    manager.SetCheckInfos(false, false, 60);
    PyloStatus before = manager.Status();
    EXPECT_EQ(before.ScanOutcome(), PyloStatus::kNone);
    EXPECT_TRUE(before.ScanStarted().IsNull());
    EXPECT_TRUE(before.LastSuccess().IsNull());
    EXPECT_EQ(before.NextScanDue().Ticks(), kStart) << "a manager that never scanned: now";
    EXPECT_EQ(before.CheckTime(), 60u);

    DeliverToOffice();
    ASSERT_TRUE(manager.ParseIncoming(false));
    const PyloStatus scanned = manager.Status();
    EXPECT_EQ(scanned.ScanOutcome(), PyloStatus::kSucceeded);
    EXPECT_EQ(scanned.ScanStarted().Ticks(), kStart);
    EXPECT_EQ(scanned.ScanEnded().Ticks(), kStart);
    EXPECT_EQ(scanned.LastSuccess().Ticks(), kStart);
    EXPECT_EQ(scanned.Pending(), 1u);
    EXPECT_EQ(scanned.Discarded(), 0u);
    EXPECT_TRUE(scanned.LoggedOn()) << "a message is pending";
    // The next scan is due one check time after the start of the last one, here 0 + 60 seconds.
    EXPECT_EQ(scanned.NextScanDue().Ticks(), kStart + 60 * kSecond);
    EXPECT_TRUE(scanned.LastError().IsEmpty());

    // The store goes away: the next periodic scan fails, and the last
    // success stays where it was.
    PyloMsg msg;
    // Takes the message out of the pending list, so the count is 0 after the failed scan, and
    // keeps it for the deletion tried later.
    ASSERT_TRUE(manager.GetMessage(msg));
    BlockTheStore();
    // One second more than the check time of 60, so that the periodic scan is due and really runs
    // into the blocked store.
    ManagerClock::Advance(61 * kSecond);
    EXPECT_FALSE(manager.ParseIncoming(false));
    const PyloStatus failed = manager.Status();
    EXPECT_EQ(failed.ScanOutcome(), PyloStatus::kFailed);
    EXPECT_EQ(failed.ScanStarted().Ticks(), kStart + 61 * kSecond);
    EXPECT_EQ(failed.LastSuccess().Ticks(), kStart);
    EXPECT_FALSE(failed.ScanError().IsEmpty());
    EXPECT_EQ(Str(failed.LastError()), Str(manager.LastError()));
    EXPECT_EQ(failed.LastErrorTime().Ticks(), kStart + 61 * kSecond);
    EXPECT_EQ(failed.Pending(), 0u);
    EXPECT_FALSE(failed.LoggedOn());
    // A failed scan moves the schedule on as well: 61 + 60 gives 121 seconds, so the manager does
    // not retry at once.
    EXPECT_EQ(failed.NextScanDue().Ticks(), kStart + 121 * kSecond);

    // An error of another operation is the last error, not the scan's.
    ManagerClock::Advance(5 * kSecond);
    // The deletion fails at 61 + 5 = 66 seconds. This moves the time of the last error, while the
    // scan's start stays at 61.
    EXPECT_FALSE(manager.DeleteMessage(msg));
    const PyloStatus deleted = manager.Status();
    EXPECT_EQ(deleted.LastErrorTime().Ticks(), kStart + 66 * kSecond);
    EXPECT_EQ(deleted.ScanStarted().Ticks(), kStart + 61 * kSecond);

    // A check time of 0 gives a null due time, which has to be told apart from a scan that is due
    // now.
    manager.SetCheckInfos(false, false, 0);
    EXPECT_TRUE(manager.Status().NextScanDue().IsNull()) << "no periodic scan";
}

TEST_F(PyloManagerStatus, IsPublishedOnlyWhenAskedAfterEachScan) {
    const Chaine path = PyloStatus::PathFor("Pylo");
    EXPECT_EQ(Str(path), root_ + "/data/pylo/status/pylo.status");
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    // The result is left unchecked, since only the absence of a file matters here. With true the
    // manager scans on request, although a check time of 0 means no periodic scan.
    manager.ParseIncoming(true);
    struct stat st {};
    EXPECT_NE(::stat(path.Text(), &st), 0) << "not asked: no file";

    manager.SetPublishStatus(true);
    DeliverToOffice();
    // Without this step, the times in the file could not be told from those of the first scan at
    // kStart.
    ManagerClock::Advance(3 * kSecond);
    ASSERT_TRUE(manager.ParseIncoming(true));
    ASSERT_EQ(::stat(path.Text(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, and only the
    // owner may enter its directory, checked below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_ + "/data/pylo/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    PyloStatus published;
    ASSERT_EQ(PyloStatus::Load(path, published), PyloStatus::LoadResult::kRead);
    EXPECT_EQ(published.ScanOutcome(), PyloStatus::kSucceeded);
    EXPECT_EQ(published.LastSuccess().Ticks(), kStart + 3 * kSecond);
    // The clock stands still between scan and publication, so both times are equal.
    EXPECT_EQ(published.Updated().Ticks(), kStart + 3 * kSecond);
    EXPECT_EQ(published.Pending(), 1u);
    EXPECT_TRUE(published.LoggedOn());
}

TEST(PyloStatusText, ReadsBackWhatItWritesAndPassesOverTheRest) {
    PyloStatus status;
    status.ScanStarted() = ETimeStamp::FromTicks(kStart);
    status.ScanEnded() = ETimeStamp::FromTicks(kStart + 2);
    status.ScanOutcome() = PyloStatus::kFailed;
    // Each entry takes one line, so the carriage return and line feed become a space each, which
    // gives the two spaces expected below. The equals sign in the value survives, because a line
    // is split at its first one.
    status.ScanError() = "imap.example.org:993: the server said\r\nBYE = gone";
    status.ScanSkipped() = 3;
    status.LastSuccess() = ETimeStamp::FromTicks(kStart - 9);
    status.LastError() = "no route";
    status.LastErrorTime() = ETimeStamp::FromTicks(kStart + 1);
    status.Pending() = 4;
    status.Discarded() = 5;
    status.Stalled() = 2;
    status.StalledNote() = "\"ORXMsg :orders\", 3 of 9 parts, since 2026-12-01";
    status.NextScanDue() = ETimeStamp::FromTicks(-7);
    status.CheckTime() = 4294967295u;
    status.LoggedOn() = true;
    status.Updated() = ETimeStamp::FromTicks(kStart + 3);
    const PyloStatus back = PyloStatus::FromText(status.ToText());
    // Comparing the texts covers each field that is written, but a field missing from both would
    // go unnoticed, so some are also read one by one.
    EXPECT_EQ(back.ToText(), status.ToText());
    EXPECT_EQ(Str(back.ScanError()), "imap.example.org:993: the server said  BYE = gone");
    EXPECT_EQ(back.NextScanDue().Ticks(), -7);
    EXPECT_EQ(back.Stalled(), 2u);
    EXPECT_EQ(Str(back.StalledNote()), Str(status.StalledNote()));

    // Lines without an equals sign and unknown keys are passed over. The values x, -1 and outcome
    // 7 are rejected, and 99999999999 is above the 32-bit limit of 4294967295, so it gives 0 and
    // not a wrapped number. The last line counts although no line break ends it.
    const PyloStatus odd = PyloStatus::FromText(
        "pending=12\nno equals sign\nfuture-key=1\npending=x\ndiscarded=-1\nscan-outcome=7\n"
        "check-time=99999999999\nlogged-on=1");
    EXPECT_EQ(odd.Pending(), 12u) << "a bad value keeps the good one read before";
    EXPECT_EQ(odd.Discarded(), 0u);
    EXPECT_EQ(odd.ScanOutcome(), PyloStatus::kNone);
    EXPECT_EQ(odd.CheckTime(), 0u);
    EXPECT_TRUE(odd.LoggedOn());
}

TEST(PyloStatusPath, KeepsEverySectionInsideTheStatusDirectory) {
    // Letters are put in lower case, while dots, slashes, spaces and bytes outside ASCII become %
    // and two upper-case hex digits, so "../" cannot climb out of the directory. An empty name
    // becomes a lone %, which no escaped byte can produce.
    const struct {
        const char* subKey;
        const char* file;
    } cases[] = {
        {"Pylo", "pylo.status"},
        {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.status"},
        {"", "%.status"},
        {"Sales-2_B", "sales-2_b.status"},
        {"caf\xE9 x", "caf%E9%20x.status"},
    };
    testing_support::EnvironmentValue data("XDG_DATA_HOME", "/d");
    for (const auto& c : cases) {
        EXPECT_EQ(Str(PyloStatus::PathFor(c.subKey)), std::string("/d/pylo/status/") + c.file)
            << c.subKey;
    }
}

}  // namespace
}  // namespace pylo::manager_testing
