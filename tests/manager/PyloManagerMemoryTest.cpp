// The memory across restarts: a new manager (a restarted host) over the same
// Maildir, with the memory on and off, and the memory's file itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manager/PyloManager.h"
#include "manager/state/MailboxMemory.h"
#include "message/PyloMsg.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

class PyloManagerMemory : public ManagerTest {
protected:
    // A host started afresh: settings loaded, memory as given, orders only.
    void Start(ManagerProbe& manager, bool memory) {
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetMemory(memory);
        manager.SetDataCriteria("ORDER");
    }

    // What one run offers: "<data>" or "<data>+" for a redelivery.
    static std::vector<std::string> Offered(ManagerProbe& manager) {
        std::vector<std::string> offered;
        manager.ParseIncoming(true);
        PyloMsg msg;
        while (manager.GetMessage(msg)) {
            offered.push_back(Str(msg.Data()) + (msg.Redelivered() ? "+" : ""));
            msg = PyloMsg();
        }
        return offered;
    }

    std::vector<std::string> MemoryFiles() const {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(root_ + "/data/pylo/memory", error)) {
            files.push_back(entry.path().string());
        }
        return files;
    }
};

TEST_F(PyloManagerMemory, ARestartedHostNeitherReadsRefusedMailNorLosesWhatItWasHanded) {
    DeliverToOffice("ORDER");
    DeliverToOffice("SPAM");
    {
        ManagerProbe first;
        Start(first, true);
        first.ParseIncoming(true);
        EXPECT_EQ(first.Discarded().Size(), 1u);
        PyloMsg msg;
        ASSERT_TRUE(first.GetMessage(msg));
        EXPECT_FALSE(msg.Redelivered());
        EXPECT_FALSE(msg.Key().IsEmpty());
        // The host dies before it deletes the mail.
    }
    ManagerProbe second;
    Start(second, true);
    SessionCalls calls(second.Session().Session());
    second.ParseIncoming(true);
    const std::string trace = calls.Take();
    // One mail read in full: the order, not the refused one.
    std::size_t reads = 0;
    for (std::size_t at = trace.find("GetMessage("); at != std::string::npos;
         at = trace.find("GetMessage(", at + 1)) {
        ++reads;
    }
    EXPECT_EQ(reads, 1u) << trace;
    EXPECT_EQ(second.Discarded().Size(), 0u) << "not even read";
    PyloMsg again;
    ASSERT_TRUE(second.GetMessage(again));
    EXPECT_TRUE(again.Redelivered());
    EXPECT_EQ(Str(again.Data()), "ORDER");
    EXPECT_TRUE(second.DeleteMessage(again));

    ManagerProbe third;
    Start(third, true);
    EXPECT_EQ(Offered(third), std::vector<std::string>{}) << "deleted, and the spam set aside";
}

TEST_F(PyloManagerMemory, WhatTheHostSetsAsideStaysAsideAndWhatLeftIsForgotten) {
    DeliverToOffice("ORDER");
    DeliverToOffice("ORDER");
    std::string discardedKey;
    {
        ManagerProbe first;
        Start(first, true);
        first.ParseIncoming(true);
        PyloMsg msg;
        ASSERT_TRUE(first.GetMessage(msg));
        discardedKey = Str(msg.Key());
        first.DiscardMessage(msg);
        // The second one is fetched and not deleted.
        PyloMsg kept;
        ASSERT_TRUE(first.GetMessage(kept));
        ASSERT_NE(Str(kept.Key()), discardedKey);
    }
    ManagerProbe second;
    Start(second, true);
    EXPECT_EQ(Offered(second), std::vector<std::string>{"ORDER+"});
    ASSERT_EQ(MemoryFiles().size(), 1u);
    const std::string file = MemoryFiles()[0];
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Both mails leave the mailbox behind the manager's back: the next whole
    // walk prunes their entries.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root_ + "/mail/office", error)) {
        if (entry.is_regular_file()) std::filesystem::remove(entry.path(), error);
    }
    ManagerProbe third;
    Start(third, true);
    EXPECT_EQ(Offered(third), std::vector<std::string>{});
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("\nR "), std::string::npos) << text;
    EXPECT_EQ(text.find("\nH "), std::string::npos) << text;
    EXPECT_NE(text.find("\nend 0 "), std::string::npos) << text;
}

TEST_F(PyloManagerMemory, OffItChangesNothingAndWritesNothing) {
    DeliverToOffice("ORDER");
    DeliverToOffice("SPAM");
    {
        ManagerProbe first;
        Start(first, false);
        EXPECT_EQ(Offered(first), std::vector<std::string>{"ORDER"});
    }
    ManagerProbe second;
    Start(second, false);
    EXPECT_EQ(Offered(second), std::vector<std::string>{"ORDER"}) << "judged anew, not flagged";
    EXPECT_EQ(second.Discarded().Size(), 1u) << "read and refused again";
    EXPECT_TRUE(MemoryFiles().empty());

    // The settings value turns it on, and is absent by default.
    EXPECT_EQ(ReadFile(SettingsFile()).find("Memory"), std::string::npos);
    second.SetMemory(true);
    ASSERT_TRUE(second.SaveSettings());
    PyloManager loaded;
    ASSERT_TRUE(loaded.LoadSettings());
    EXPECT_TRUE(loaded.Memory());
}

TEST(MailboxMemoryFile, ReadsBackOnlyAWholeFileOfItsScope) {
    char pattern[] = "/tmp/pylo-memory-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/m.memory";
    MailboxMemory memory;
    EXPECT_EQ(memory.Load(Text(path), "maildir:/x 1"), MailboxMemory::LoadResult::kMissing);
    memory.Set("1700.M1P2.host", MailboxMemory::kSetAside);
    memory.Set("odd id%\n\xE9", MailboxMemory::kHandedOut);
    ASSERT_TRUE(memory.Dirty());
    ASSERT_TRUE(memory.Save());
    EXPECT_FALSE(memory.Dirty());
    const std::string good = ReadFile(path);

    MailboxMemory back;
    ASSERT_EQ(back.Load(Text(path), "maildir:/x 1"), MailboxMemory::LoadResult::kRead);
    ASSERT_EQ(back.Size(), 2u);
    ASSERT_NE(back.Find("odd id%\n\xE9"), nullptr);
    EXPECT_EQ(*back.Find("odd id%\n\xE9"), MailboxMemory::kHandedOut);
    EXPECT_EQ(back.Load(Text(path), "maildir:/x 2"), MailboxMemory::LoadResult::kMissing)
        << "another UIDVALIDITY";

    const struct {
        const char* name;
        std::string text;
    } corrupt[] = {
        {"cut short", good.substr(0, good.size() - 5)},
        {"cut before the end line", good.substr(0, good.find("end "))},
        {"a byte changed", std::string(good).replace(good.find("1700"), 1, "2")},
        {"a line added", std::string(good).insert(good.find("end "), "R x\n")},
        {"empty", ""},
        {"another version", "pylo-memory 2" + good.substr(13)},
    };
    for (const auto& c : corrupt) {
        WriteFile(path, c.text);
        EXPECT_EQ(back.Load(Text(path), "maildir:/x 1"), MailboxMemory::LoadResult::kCorrupt)
            << c.name;
        EXPECT_EQ(back.Size(), 0u) << c.name;
    }

    // A walk prunes what it did not meet, and only a whole walk.
    WriteFile(path, good);
    ASSERT_EQ(back.Load(Text(path), "maildir:/x 1"), MailboxMemory::LoadResult::kRead);
    back.BeginWalk();
    back.Seen("1700.M1P2.host");
    back.EndWalk();
    EXPECT_EQ(back.Size(), 1u);
    EXPECT_TRUE(back.Dirty());
    std::filesystem::remove_all(pattern);
}

// What GetMessage, DeleteMessage and DiscardMessage change goes into the
// journal beside the file, one record each, the file left as it is; Load
// reads it after the file, up to a record that is not whole (cut off, so
// that the next follows the last whole one), and drops a journal of another
// file; Save takes it into the file.
TEST(MailboxMemoryFile, TheJournalKeepsEachChangeUntilTheNextSave) {
    char pattern[] = "/tmp/pylo-memory-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/m.memory";
    const std::string journal = path + ".journal";
    const char* scope = "imap:host 7";
    MailboxMemory memory;
    memory.Load(Text(path), scope);
    memory.Set("a", MailboxMemory::kSetAside);
    memory.Set("b", MailboxMemory::kHandedOut);
    ASSERT_TRUE(memory.Save());
    const std::string file = ReadFile(path);
    ASSERT_TRUE(memory.Record("c", MailboxMemory::kHandedOut));
    ASSERT_TRUE(memory.Forget("a"));
    ASSERT_TRUE(memory.Record("b", MailboxMemory::kSetAside));
    EXPECT_TRUE(memory.Forget("never there"));
    EXPECT_EQ(memory.Journaled(), 3u);
    EXPECT_FALSE(memory.Dirty());
    EXPECT_EQ(ReadFile(path), file) << "the file is not written again";
    const std::string whole = ReadFile(journal);
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::size_t second = whole.find('\n', whole.find('\n') + 1) + 1;

    // The file's other content, for a journal that follows another file.
    MailboxMemory other;
    other.Load(Text(std::string(pattern) + "/other.memory"), scope);
    other.Set("z", MailboxMemory::kSetAside);
    ASSERT_TRUE(other.Save());
    const std::string otherFile = ReadFile(std::string(pattern) + "/other.memory");

    struct Case {
        const char* name;
        std::string file;
        std::string journal;
        std::map<std::string, char> entries;
    };
    const Case cases[] = {
        {"whole", file, whole, {{"b", 'R'}, {"c", 'H'}}},
        {"its last record cut", file, whole.substr(0, whole.size() - 3), {{"b", 'H'}, {"c", 'H'}}},
        {"its second record changed",
         file,
         std::string(whole).replace(second + 2, 1, "x"),
         {{"a", 'R'}, {"b", 'H'}, {"c", 'H'}}},
        {"cut in its first line", file, whole.substr(0, 10), {{"a", 'R'}, {"b", 'H'}}},
        {"of another file (saved, then stopped)", otherFile, whole, {{"z", 'R'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.file);
        WriteFile(journal, c.journal);
        MailboxMemory back;
        EXPECT_EQ(back.Load(Text(path), scope), MailboxMemory::LoadResult::kRead);
        std::map<std::string, char> entries;
        for (const char* id : {"a", "b", "c", "z"}) {
            if (const MailboxMemory::State* state = back.Find(id)) entries[id] = *state;
        }
        EXPECT_EQ(entries, c.entries);
        // What comes next reads back after what was whole.
        ASSERT_TRUE(back.Record("d", MailboxMemory::kSetAside));
        MailboxMemory again;
        again.Load(Text(path), scope);
        EXPECT_EQ(again.Size(), c.entries.size() + 1);
        ASSERT_NE(again.Find("d"), nullptr);
    }

    // Save takes the journal into the file.
    MailboxMemory saved;
    saved.Load(Text(path), scope);
    ASSERT_TRUE(saved.Save());
    EXPECT_FALSE(std::filesystem::exists(journal));
    MailboxMemory back;
    EXPECT_EQ(back.Load(Text(path), scope), MailboxMemory::LoadResult::kRead);
    EXPECT_EQ(back.Size(), 2u);
    EXPECT_NE(back.Find("d"), nullptr);
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace pylo::manager_testing
