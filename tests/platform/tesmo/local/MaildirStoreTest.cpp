// The Maildir store and local delivery, on Maildirs in a temporary directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailStore.h"
#include "platform/tesmo/backend/MessageFile.h"
#include "platform/tesmo/local/LocalDelivery.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/platform/tesmo/local/MaildirTesting.h"

namespace {

using EMapi::Envelope;
using EMapi::LocalDelivery;
using EMapi::MailCredentials;
using EMapi::MaildirStore;
using EMapi::MessageFile;
using EMapi::StoreEntry;
using pylo::Chaine;
using pylo::testing_support::ModeOf;
using pylo::testing_support::NamesIn;
using pylo::testing_support::ReadAll;
using pylo::testing_support::WriteAll;

const std::string kHeader =
    "From: Sender <sender@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: =?windows-1252?Q?r=E9sum=E9?=\r\n"
    "Message-ID: <1@example.org>\r\n";
const std::string kBody = "Hello.\r\n.\r\nA line with a dot above.\r\n";
const std::string kMail = kHeader + "\r\n" + kBody;

class MaildirTest : public pylo::testing_support::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        provider_ = MaildirProvider();
        messagePath_ = dir_ + "/message.eml";
        WriteAll(messagePath_, kMail);
    }

    std::string Maildir(const std::string& address) const { return Root() + "/" + address + "/"; }

    bool Deliver(const std::vector<Chaine>& recipients, Chaine& error) {
        Envelope envelope;
        envelope.from = "sender@example.org";
        envelope.recipients = recipients;
        LocalDelivery delivery;
        return delivery.Send(provider_, MailCredentials{}, envelope, messagePath_, error);
    }

    void OpenStore(MaildirStore& store, const char* address) {
        Chaine error;
        ASSERT_TRUE(store.Open(provider_, MailCredentials{}, address, dir_, error)) << error.Text();
    }

    std::vector<StoreEntry> List(MaildirStore& store, bool withHeaders) {
        std::vector<StoreEntry> entries;
        Chaine error;
        EXPECT_TRUE(store.List(entries, withHeaders, error)) << error.Text();
        return entries;
    }

    // Puts a file of that content into the folder ("new" or "cur") of the
    // Maildir of address, which must exist.
    void Put(const std::string& address, const std::string& folder, const std::string& name,
             const std::string& content = kMail) {
        WriteAll(Maildir(address) + folder + "/" + name, content);
    }

    // Makes an empty Maildir for address through the store.
    void MakeMaildir(const char* address) {
        MaildirStore store;
        OpenStore(store, address);
    }

    EMapi::MapiManager provider_;
    std::string messagePath_;
};

std::vector<std::string> Ids(const std::vector<StoreEntry>& entries) {
    std::vector<std::string> ids;
    for (const StoreEntry& entry : entries) ids.emplace_back(entry.id.Text());
    return ids;
}

TEST_F(MaildirTest, DeliveredMailGoesThroughTheWholeStore) {
    Chaine error;
    ASSERT_TRUE(Deliver({"alice@example.org", "Bob@Example.org"}, error)) << error.Text();

    // Both Maildirs made, private, with one private copy in new/ and nothing in tmp/.
    EXPECT_EQ(ModeOf(Root()), 0700);
    for (const std::string address : {"alice@example.org", "bob@example.org"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(ModeOf(Maildir(address)), 0700);
        for (const char* folder : {"cur", "new", "tmp"})
            EXPECT_EQ(ModeOf(Maildir(address) + folder), 0700) << folder;
        EXPECT_TRUE(NamesIn(Maildir(address) + "tmp").empty());
        EXPECT_TRUE(NamesIn(Maildir(address) + "cur").empty());
        const std::set<std::string> delivered = NamesIn(Maildir(address) + "new");
        ASSERT_EQ(delivered.size(), 1u);
        const std::string file = Maildir(address) + "new/" + *delivered.begin();
        EXPECT_EQ(ModeOf(file), 0600);
        EXPECT_EQ(ReadAll(file), kMail);
    }

    MaildirStore store;
    OpenStore(store, "alice@example.org");
    std::vector<StoreEntry> entries = List(store, true);
    ASSERT_EQ(entries.size(), 1u);
    const Chaine id = entries[0].id;
    EXPECT_EQ(std::string(id.Text()), *NamesIn(Maildir("alice@example.org") + "new").begin());
    EXPECT_FALSE(entries[0].seen);
    EXPECT_TRUE(entries[0].hasHeader);
    EXPECT_EQ(entries[0].header, kHeader);
    EXPECT_EQ(entries[0].size, kMail.size());

    std::string header;
    ASSERT_TRUE(store.FetchHeader(id, header, error)) << error.Text();
    EXPECT_EQ(header, kHeader);
    MessageFile file;
    ASSERT_TRUE(store.FetchMessage(id, file, error)) << error.Text();
    EXPECT_FALSE(file.IsTemporary());
    EXPECT_EQ(file.Path(), Maildir("alice@example.org") + "new/" + id.Text());
    EXPECT_EQ(ReadAll(file.Path()), kMail);

    // Reading marks nothing; MarkRead moves the mail to cur/ and keeps its id.
    EXPECT_FALSE(List(store, false)[0].seen);
    ASSERT_TRUE(store.MarkRead(id, error)) << error.Text();
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "new").empty());
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "cur"),
              std::set<std::string>{std::string(id.Text()) + ":2,S"});
    entries = List(store, false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].id == id);
    EXPECT_TRUE(entries[0].seen);
    EXPECT_EQ(entries[0].size, kMail.size());
    ASSERT_TRUE(store.FetchMessage(id, file, error)) << error.Text();
    EXPECT_EQ(ReadAll(file.Path()), kMail);
    ASSERT_TRUE(store.MarkRead(id, error)) << error.Text();  // once more: nothing changes
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "cur").size(), 1u);

    ASSERT_TRUE(store.Delete(id, error)) << error.Text();
    EXPECT_TRUE(List(store, true).empty());
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "cur").empty());
    error = Chaine();
    EXPECT_FALSE(store.Delete(id, error));
    EXPECT_NE(std::string(error.Text()).find(id.Text()), std::string::npos) << error.Text();

    // Bob's copy is untouched.
    MaildirStore bob;
    OpenStore(bob, "BOB@example.org");
    EXPECT_EQ(List(bob, false).size(), 1u);
}

TEST_F(MaildirTest, MarkReadAddsTheSeenFlagInOrder) {
    struct Case {
        const char* folder;
        const char* name;
        bool seen;           // before
        const char* marked;  // the name in cur/ afterwards
    };
    const Case cases[] = {
        {"new", "1700000000.M1P1Q1.host", false, "1700000000.M1P1Q1.host:2,S"},
        {"new", "1700000001.M1P1Q1.host:2,F", false, "1700000001.M1P1Q1.host:2,FS"},
        {"new", "1700000002.M1P1Q1.host:2,S", true, "1700000002.M1P1Q1.host:2,S"},
        {"cur", "1700000003.M1P1Q1.host:2,", false, "1700000003.M1P1Q1.host:2,S"},
        {"cur", "1700000004.M1P1Q1.host:2,FT", false, "1700000004.M1P1Q1.host:2,FST"},
        {"cur", "1700000005.M1P1Q1.host:2,RT", false, "1700000005.M1P1Q1.host:2,RST"},
        {"cur", "1700000006.M1P1Q1.host:2,DFPRST", true, "1700000006.M1P1Q1.host:2,DFPRST"},
        {"cur", "1700000007.M1P1Q1.host:2,TF", false, "1700000007.M1P1Q1.host:2,FST"},
        {"cur", "1700000008.M1P1Q1.host:1,S", false, "1700000008.M1P1Q1.host:2,S"},
    };
    MakeMaildir("alice@example.org");
    for (const Case& c : cases) Put("alice@example.org", c.folder, c.name);
    MaildirStore store;
    OpenStore(store, "alice@example.org");
    const std::vector<StoreEntry> entries = List(store, false);
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string name = cases[i].name;
        EXPECT_EQ(entries[i].id.Text(), name.substr(0, name.find(':')));
        EXPECT_EQ(entries[i].seen, cases[i].seen) << name;
        Chaine error;
        ASSERT_TRUE(store.MarkRead(entries[i].id, error)) << error.Text();
    }
    std::set<std::string> expected;
    for (const Case& c : cases) expected.insert(c.marked);
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "cur"), expected);
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "new").empty());
    for (const StoreEntry& entry : List(store, false)) EXPECT_TRUE(entry.seen) << entry.id.Text();
}

// The name MarkRead gives a mail is taken meanwhile by another file of the
// same identifier (another process put it there): marking fails, and both
// mails stay as they are.
TEST_F(MaildirTest, MarkReadNeverReplacesAnotherMail) {
    const std::string box = "alice@example.org";
    MakeMaildir(box.c_str());
    Put(box, "new", "1700000001.M1P1Q1.host", "first\r\n");
    MaildirStore store;
    OpenStore(store, box.c_str());
    ASSERT_EQ(List(store, false).size(), 1u);
    Put(box, "cur", "1700000001.M1P1Q1.host:2,S", "second\r\n");

    Chaine error;
    EXPECT_FALSE(store.MarkRead("1700000001.M1P1Q1.host", error));
    EXPECT_NE(std::string(error.Text()).find("1700000001.M1P1Q1.host:2,S"), std::string::npos)
        << error.Text();
    EXPECT_EQ(ReadAll(Maildir(box) + "new/1700000001.M1P1Q1.host"), "first\r\n");
    EXPECT_EQ(ReadAll(Maildir(box) + "cur/1700000001.M1P1Q1.host:2,S"), "second\r\n");
}

TEST_F(MaildirTest, ListsRegularFilesOldestFirstAndIgnoresTheRest) {
    const std::string box = "alice@example.org";
    MakeMaildir(box.c_str());
    Put(box, "new", "1700000002.M5P1Q1.host");
    Put(box, "cur", "1700000001.M900P1Q1.host:2,S");
    Put(box, "new", "1700000001.M20P1Q1.host");
    Put(box, "cur", "1700000001.M20P1Q2.host:2,");
    Put(box, "new", "odd-name-without-time");
    // A name without a delivery time sorts by its modification time.
    const std::string odd = Maildir(box) + "new/odd-name-without-time";
    const timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(odd.c_str(), times), 0);
    // None of these is a mail.
    Put(box, "new", ".1700000000.M1P1Q1.host");
    Put(box, "cur", ".hidden:2,S");
    Put(box, "cur", ":2,S");
    Put(box, "tmp", "1700000000.M2P1Q1.host");
    ASSERT_EQ(mkdir((Maildir(box) + "new/1700000000.M3P1Q1.host").c_str(), 0700), 0);
    ASSERT_EQ(
        symlink(messagePath_.c_str(), (Maildir(box) + "cur/1700000000.M4P1Q1.host:2,").c_str()), 0);
    ASSERT_EQ(mkfifo((Maildir(box) + "new/1700000000.M5P1Q1.host").c_str(), 0600), 0);

    MaildirStore store;
    OpenStore(store, box.c_str());
    for (const bool withHeaders : {false, true}) {
        SCOPED_TRACE(withHeaders);
        const std::vector<StoreEntry> entries = List(store, withHeaders);
        EXPECT_EQ(Ids(entries),
                  (std::vector<std::string>{"odd-name-without-time", "1700000001.M20P1Q1.host",
                                            "1700000001.M20P1Q2.host", "1700000001.M900P1Q1.host",
                                            "1700000002.M5P1Q1.host"}));
        std::vector<bool> seen;
        for (const StoreEntry& entry : entries) {
            seen.push_back(entry.seen);
            EXPECT_EQ(entry.hasHeader, withHeaders);
            EXPECT_EQ(entry.size, kMail.size());
            if (withHeaders) {
                EXPECT_EQ(entry.header, kHeader);
            }
        }
        EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true, false}));
    }
    // The shapes that are not mail cannot be reached by their names either.
    for (const char* id :
         {".1700000000.M1P1Q1.host", "1700000000.M2P1Q1.host", "1700000000.M3P1Q1.host",
          "1700000000.M4P1Q1.host", "1700000000.M5P1Q1.host", "../../message.eml", ""}) {
        SCOPED_TRACE(id);
        MessageFile file;
        std::string header;
        Chaine error;
        EXPECT_FALSE(store.FetchMessage(id, file, error));
        EXPECT_FALSE(file.IsSet());
        EXPECT_FALSE(store.FetchHeader(id, header, error));
        EXPECT_FALSE(store.MarkRead(id, error));
        EXPECT_FALSE(store.Delete(id, error));
    }
    EXPECT_TRUE(std::filesystem::exists(messagePath_));
    EXPECT_EQ(NamesIn(Maildir(box) + "tmp").size(), 1u);
}

// Another process takes or moves a mail between List and the next call.
TEST_F(MaildirTest, MailChangedBySomeoneElseIsFoundOrReportedMissing) {
    const std::string box = "alice@example.org";
    MakeMaildir(box.c_str());
    Put(box, "new", "1700000001.M1P1Q1.host");
    Put(box, "new", "1700000002.M1P1Q1.host");
    MaildirStore store;
    OpenStore(store, box.c_str());
    const std::vector<StoreEntry> entries = List(store, true);
    ASSERT_EQ(entries.size(), 2u);

    // Gone: every call fails cleanly and names the mail.
    ASSERT_EQ(unlink((Maildir(box) + "new/1700000001.M1P1Q1.host").c_str()), 0);
    MessageFile file;
    std::string header;
    Chaine error;
    EXPECT_FALSE(store.FetchMessage(entries[0].id, file, error));
    EXPECT_NE(std::string(error.Text()).find("1700000001.M1P1Q1.host"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(file.IsSet());
    EXPECT_FALSE(store.FetchHeader(entries[0].id, header, error));
    EXPECT_TRUE(header.empty());
    EXPECT_FALSE(store.MarkRead(entries[0].id, error));
    EXPECT_FALSE(store.Delete(entries[0].id, error));

    // Moved to cur/ and flagged by another reader: still the same mail.
    ASSERT_EQ(rename((Maildir(box) + "new/1700000002.M1P1Q1.host").c_str(),
                     (Maildir(box) + "cur/1700000002.M1P1Q1.host:2,F").c_str()),
              0);
    ASSERT_TRUE(store.FetchMessage(entries[1].id, file, error)) << error.Text();
    EXPECT_EQ(file.Path(), Maildir(box) + "cur/1700000002.M1P1Q1.host:2,F");
    ASSERT_TRUE(store.FetchHeader(entries[1].id, header, error)) << error.Text();
    EXPECT_EQ(header, kHeader);
    ASSERT_TRUE(store.MarkRead(entries[1].id, error)) << error.Text();
    EXPECT_EQ(NamesIn(Maildir(box) + "cur"), std::set<std::string>{"1700000002.M1P1Q1.host:2,FS"});

    // Delivered by someone else after the List: found without a new List.
    Put(box, "new", "1700000003.M1P1Q1.host");
    ASSERT_TRUE(store.FetchHeader("1700000003.M1P1Q1.host", header, error)) << error.Text();
    EXPECT_EQ(header, kHeader);
    ASSERT_TRUE(store.Refresh(error));
    EXPECT_EQ(List(store, false).size(), 2u);
}

TEST(MaildirHeaderTest, ReadsUpToTheEmptyLineOnly) {
    struct Case {
        const char* label;
        std::string file;
        std::string header;
    };
    const std::string longLine = "X-Long: " + std::string(40000, 'x') + "\n";
    std::string huge;  // more header than the cap, no empty line
    while (huge.size() <= MaildirStore::kMaxHeader)
        huge += "X-Filler: " + std::string(90, 'f') + "\n";
    const std::size_t capped = huge.rfind('\n', MaildirStore::kMaxHeader - 1) + 1;
    const Case cases[] = {
        {"LF", "A: 1\nB: 2\n\nbody\n\nmore\n", "A: 1\nB: 2\n"},
        {"CR LF", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "A: 1\r\nB: 2\r\n"},
        {"empty line first", "\nbody\n", ""},
        {"CR LF empty line first", "\r\nbody\r\n", ""},
        {"no body", "A: 1\nB: 2\n", "A: 1\nB: 2\n"},
        {"no final line end", "A: 1\nB: 2", "A: 1\nB: 2"},
        {"empty file", "", ""},
        {"folded line", "A: 1\n 2\n\tthree\n\nbody", "A: 1\n 2\n\tthree\n"},
        {"lone CR in a line", "A: 1\r2\nB\r\n\r\nbody", "A: 1\r2\nB\r\n"},
        {"line across chunks", longLine + "B: 2\n\nbody", longLine + "B: 2\n"},
        {"over the cap", huge + "\nbody", huge.substr(0, capped)},
    };
    std::vector<char> buffer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char path[] = "/tmp/maildir-header-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        ASSERT_EQ(write(fd, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::string header = "stale";
        EXPECT_TRUE(MaildirStore::ReadHeader(fd, buffer, header));
        EXPECT_EQ(header.size(), c.header.size());
        EXPECT_TRUE(header == c.header);
        close(fd);
    }
}

// Nothing after the empty line is read: on a pipe whose writer stays open, a
// reader that went on would block.
TEST(MaildirHeaderTest, StopsReadingAtTheEmptyLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data = "A: 1\nB: 2\n\nbody that has no end";
    ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::future<std::string> reading = std::async(std::launch::async, [&] {
        std::vector<char> buffer;
        std::string header;
        MaildirStore::ReadHeader(fds[0], buffer, header);
        return header;
    });
    const bool finished = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    close(fds[1]);  // lets a blocked reader end
    EXPECT_TRUE(finished) << "the header reader went on past the empty line";
    EXPECT_EQ(reading.get(), "A: 1\nB: 2\n");
    close(fds[0]);
}

// 10 MB of body written, then a sparse tail to 4 GiB: the header comes back
// alone and the size needs 64 bits. (That the reader stops at the empty line
// is shown with a pipe above.)
TEST_F(MaildirTest, HeaderAndSizeOfAHugeMail) {
    const std::string box = "alice@example.org";
    constexpr std::uint64_t kSize = std::uint64_t{4} << 30;
    MakeMaildir(box.c_str());
    Put(box, "new", "1700000001.M1P1Q1.host", kHeader + "\r\n" + std::string(10 << 20, 'b'));
    ASSERT_EQ(
        truncate((Maildir(box) + "new/1700000001.M1P1Q1.host").c_str(), static_cast<off_t>(kSize)),
        0);
    MaildirStore store;
    OpenStore(store, box.c_str());
    const std::vector<StoreEntry> entries = List(store, true);
    std::string header;
    Chaine error;
    ASSERT_TRUE(store.FetchHeader("1700000001.M1P1Q1.host", header, error)) << error.Text();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header, kHeader);
    EXPECT_EQ(entries[0].size, kSize);
    EXPECT_EQ(header, kHeader);
}

TEST_F(MaildirTest, AddressesThatCouldLeaveTheRootAreRefused) {
    const char* const refused[] = {"../x@y",     "a/b@c", ".hidden@x", "x@y/..", "..@x/y",
                                   "no-at-sign", "",      "a b@c",     "a\tb@c"};
    for (const char* address : refused) {
        SCOPED_TRACE(address);
        MaildirStore store;
        Chaine error;
        EXPECT_FALSE(store.Open(provider_, MailCredentials{}, address, dir_, error));
        EXPECT_FALSE(store.IsOpen());
        EXPECT_FALSE(error.IsEmpty());
        std::vector<StoreEntry> entries;
        EXPECT_FALSE(store.List(entries, false, error));

        // One bad recipient stops the whole mail, the good one included.
        error = Chaine();
        EXPECT_FALSE(Deliver({"alice@example.org", address}, error));
        EXPECT_NE(std::string(error.Text()).find("cannot name a mailbox"), std::string::npos)
            << error.Text();
    }
    // Nothing was made anywhere: not even the store root.
    EXPECT_EQ(NamesIn(dir_), std::set<std::string>{"message.eml"});
}

TEST_F(MaildirTest, OtherStoresAndTransportsAreRefused) {
    EMapi::MapiManager imap;
    ASSERT_TRUE(imap.SetStore("imap://mail.example.org"));
    MaildirStore store;
    Chaine error;
    EXPECT_FALSE(store.Open(imap, MailCredentials{}, "alice@example.org", dir_, error));
    EXPECT_NE(std::string(error.Text()).find("not a Maildir"), std::string::npos) << error.Text();
    Envelope envelope;
    envelope.from = "sender@example.org";
    envelope.recipients = {"alice@example.org"};
    EXPECT_FALSE(LocalDelivery().Send(imap, MailCredentials{}, envelope, messagePath_, error));
    envelope.recipients.clear();
    EXPECT_FALSE(LocalDelivery().Send(provider_, MailCredentials{}, envelope, messagePath_, error));
    EXPECT_NE(std::string(error.Text()).find("no recipient"), std::string::npos) << error.Text();
}

// The provider's max-message-size is the limit of local delivery: a larger
// mail reaches no Maildir; one of the limit's size or smaller does.
TEST_F(MaildirTest, AMailOverTheProvidersLimitIsDeliveredNowhere) {
    const std::uint64_t size = kMail.size();
    for (const std::uint64_t limit : {size - 1, size, std::uint64_t{0}}) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(provider_.SetMaxMessageSize(limit));
        const std::string to = "limit" + std::to_string(limit) + "@example.org";
        Envelope envelope;
        envelope.from = "sender@example.org";
        envelope.recipients = {to.c_str()};
        EMapi::SizeLimit found;
        Chaine error;
        const bool sent = LocalDelivery().Send(provider_, MailCredentials{}, envelope, messagePath_,
                                               error, &found);
        EXPECT_EQ(sent, limit != size - 1) << error.Text();
        EXPECT_EQ(found.exceeded, !sent);
        EXPECT_EQ(found.bytes, limit);
        EXPECT_FALSE(found.announced);
        EXPECT_EQ(std::filesystem::exists(Maildir(to) + "new"), sent);
        if (!sent) {
            EXPECT_EQ(std::string(error.Text()),
                      "the mail is " + std::to_string(size) +
                          " bytes, 1 bytes more than the limit of " + std::to_string(size - 1) +
                          " bytes that the provider sets; nothing was sent");
        }
    }
}

TEST_F(MaildirTest, ExistingMaildirIsUsedAsItIs) {
    const std::string box = Maildir("alice@example.org");
    std::filesystem::create_directories(box + "new");
    ASSERT_EQ(chmod(box.c_str(), 0750), 0);
    Put("alice@example.org", "new", "1700000001.M1P1Q1.host");
    MaildirStore store;
    OpenStore(store, "Alice@Example.ORG");
    EXPECT_EQ(ModeOf(box), 0750);
    EXPECT_EQ(ModeOf(box + "cur"), 0700);  // the missing folders are made
    EXPECT_EQ(ModeOf(box + "tmp"), 0700);
    EXPECT_EQ(List(store, false).size(), 1u);
    store.Close();
    EXPECT_FALSE(store.IsOpen());
    std::vector<StoreEntry> entries;
    Chaine error;
    EXPECT_FALSE(store.List(entries, false, error));
}

// What deliveries that died left in tmp/ goes with the first opening of the
// Maildir in a process, whether to deliver or to read, once it is 36 hours
// old by the Maildir rule: a younger file may be a delivery under way.
TEST_F(MaildirTest, FilesLeftInTmpGoOnceTheyAre36HoursOld) {
    const time_t now = time(nullptr);
    const auto age = [](const std::string& path, time_t access, time_t modification) {
        const timespec times[2] = {{access, 0}, {modification, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const time_t old = now - 36 * 3600 - 60, recent = now - 35 * 3600;
    struct Case {
        const char* name;
        time_t access, modification;
        bool stays;
    };
    const Case cases[] = {
        {"1600000000.M1P1Q1.old", old, old, false},
        {"1600000000.M2P1Q2.written-lately", old, recent, true},
        {"1600000000.M3P1Q3.read-lately", recent, old, true},
        {"1600000000.M4P1Q4.fresh", now, now, true},
    };
    for (const char* opener : {"store", "delivery"}) {
        SCOPED_TRACE(opener);
        const std::string address = std::string(opener) + "@example.org";
        // Made by hand: this process has not opened it yet.
        for (const char* folder : {"cur", "new", "tmp"}) {
            std::filesystem::create_directories(Maildir(address) + folder);
        }
        const std::string tmp = Maildir(address) + "tmp/";
        for (const Case& c : cases) {
            WriteAll(tmp + c.name, "part of a mail");
            age(tmp + c.name, c.access, c.modification);
        }
        // Neither a link nor a directory is removed, nor what they lead to.
        WriteAll(dir_ + "/outside", "never removed");
        ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (tmp + "old-link").c_str()), 0);
        age(tmp + "old-link", old, old);
        ASSERT_EQ(mkdir((tmp + "old-directory").c_str(), 0700), 0);
        age(tmp + "old-directory", old, old);

        Chaine error;
        if (std::string(opener) == "store") {
            MaildirStore store;
            ASSERT_TRUE(store.Open(provider_, MailCredentials{}, address.c_str(), dir_, error))
                << error.Text();
        } else {
            ASSERT_TRUE(Deliver({address.c_str()}, error)) << error.Text();
        }
        for (const Case& c : cases) {
            EXPECT_EQ(std::filesystem::exists(tmp + c.name), c.stays) << c.name;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(tmp + "old-link"));
        EXPECT_TRUE(std::filesystem::is_directory(tmp + "old-directory"));
        EXPECT_EQ(ReadAll(dir_ + "/outside"), "never removed");
    }
}

TEST_F(MaildirTest, MaildirThatCannotBeMadeIsAnError) {
    std::filesystem::create_directories(Root());
    WriteAll(Root() + "/alice@example.org", "not a directory");
    MaildirStore store;
    Chaine error;
    EXPECT_FALSE(store.Open(provider_, MailCredentials{}, "alice@example.org", dir_, error));
    EXPECT_NE(std::string(error.Text()).find(Root() + "/alice@example.org"), std::string::npos)
        << error.Text();
}

// The second Maildir cannot be written: the first keeps its copy, and the
// error says who got the mail and who did not.
TEST_F(MaildirTest, PartialDeliveryNamesWhoGotTheMail) {
    std::filesystem::create_directories(Root());
    WriteAll(Root() + "/bob@example.org", "not a directory");
    Chaine error;
    EXPECT_FALSE(Deliver({"alice@example.org", "bob@example.org", "carol@example.org"}, error));
    const std::string text = error.Text();
    EXPECT_NE(text.find("delivered to alice@example.org, carol@example.org but not to "
                        "bob@example.org"),
              std::string::npos)
        << text;
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "new").size(), 1u);
    EXPECT_EQ(NamesIn(Maildir("carol@example.org") + "new").size(), 1u);
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "tmp").empty());

    WriteAll(Root() + "/dave@example.org", "not a directory either");
    EXPECT_FALSE(Deliver({"bob@example.org", "dave@example.org"}, error));
    EXPECT_NE(std::string(error.Text()).find("could not be delivered"), std::string::npos)
        << error.Text();
}

TEST_F(MaildirTest, SameMaildirTwiceGetsOneCopy) {
    Chaine error;
    ASSERT_TRUE(Deliver({"alice@example.org", "ALICE@example.org"}, error)) << error.Text();
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "new").size(), 1u);
}

TEST_F(MaildirTest, MissingMessageFileIsAnError) {
    messagePath_ = dir_ + "/no-such-message.eml";
    Chaine error;
    EXPECT_FALSE(Deliver({"alice@example.org"}, error));
    EXPECT_NE(std::string(error.Text()).find("no-such-message.eml"), std::string::npos)
        << error.Text();
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "new").empty());
}

TEST_F(MaildirTest, LargeMailIsCopiedWhole) {
    std::string large = kHeader + "\r\n";
    for (int i = 0; large.size() < (3u << 20); ++i) large += "line " + std::to_string(i) + "\r\n";
    WriteAll(messagePath_, large);
    Chaine error;
    ASSERT_TRUE(Deliver({"alice@example.org"}, error)) << error.Text();
    const std::set<std::string> names = NamesIn(Maildir("alice@example.org") + "new");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(ReadAll(Maildir("alice@example.org") + "new/" + *names.begin()) == large);
}

TEST(MaildirNameTest, UniqueNamesFollowTheMaildirConvention) {
    const std::regex form("([0-9]+)\\.M([0-9]{1,6})P" + std::to_string(getpid()) +
                          "Q([0-9]+)\\.[^/:]+");
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        const std::string name = LocalDelivery::UniqueName();
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 100u);
}

TEST_F(MaildirTest, ConcurrentDeliveriesAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kMails = 50;
    LocalDelivery delivery;  // one object shared by every thread
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Envelope envelope;
            envelope.from = "sender@example.org";
            envelope.recipients = {"alice@example.org"};
            for (int i = 0; i < kMails; ++i) {
                Chaine error;
                if (!delivery.Send(provider_, MailCredentials{}, envelope, messagePath_, error))
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(NamesIn(Maildir("alice@example.org") + "new").size(),
              static_cast<std::size_t>(kThreads * kMails));
    EXPECT_TRUE(NamesIn(Maildir("alice@example.org") + "tmp").empty());
    MaildirStore store;
    OpenStore(store, "alice@example.org");
    const std::vector<StoreEntry> entries = List(store, true);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kMails));
    std::set<std::string> ids;
    for (const StoreEntry& entry : entries) {
        ids.insert(entry.id.Text());
        EXPECT_EQ(entry.header, kHeader);
    }
    EXPECT_EQ(ids.size(), entries.size());
}

}  // namespace
