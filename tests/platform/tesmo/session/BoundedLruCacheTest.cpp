// The bounded cache under its two limits, and the mail cache on top of it:
// what is kept, when it answers, and that what it hands out is the caller's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tesmo/session/BoundedLruCache.h"
#include "platform/tesmo/session/ReadMailCache.h"

namespace {

using EMapi::BoundedLruCache;

std::string Keys(BoundedLruCache<int>& cache, const std::vector<std::string>& candidates) {
    std::string present;
    for (const std::string& key : candidates) {
        // Find promotes: look at a copy's worth of order only at the end.
        if (cache.Find(key) != nullptr) present += key;
    }
    return present;
}

struct LruCase {
    const char* name;
    std::size_t maxEntries;
    std::size_t maxCost;
    // Operations: "+k:c" puts k with cost c, "?k" finds k, "-k" erases k.
    std::vector<std::string> steps;
    std::string kept;  // the keys of a..e present at the end
    std::size_t cost;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const LruCase& c, std::ostream* out) { *out << c.name; }

class LruCases : public ::testing::TestWithParam<LruCase> {};

TEST_P(LruCases, KeepsTheMostRecentlyUsedWithinBothLimits) {
    const LruCase& c = GetParam();
    BoundedLruCache<int> cache(c.maxEntries, c.maxCost);
    for (const std::string& step : c.steps) {
        const std::string key(1, step[1]);
        if (step[0] == '+') {
            cache.Put(key, step[1], std::stoul(step.substr(3)));
        } else if (step[0] == '?') {
            cache.Find(key);
        } else {
            cache.Erase(key);
        }
    }
    EXPECT_EQ(cache.Cost(), c.cost);
    EXPECT_EQ(Keys(cache, {"a", "b", "c", "d", "e"}), c.kept);
    EXPECT_EQ(cache.Size(), c.kept.size());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LruCases,
    ::testing::Values(
        LruCase{"by_count", 2, 100, {"+a:1", "+b:1", "+c:1"}, "bc", 2},
        LruCase{"find_promotes", 2, 100, {"+a:1", "+b:1", "?a", "+c:1"}, "ac", 2},
        LruCase{"by_cost", 10, 10, {"+a:4", "+b:4", "+c:4"}, "bc", 8},
        LruCase{"one_big_evicts_many", 10, 10, {"+a:3", "+b:3", "+c:3", "+d:9"}, "d", 9},
        LruCase{"too_big_alone", 10, 10, {"+a:3", "+b:11"}, "a", 3},
        LruCase{"too_big_replaces", 10, 10, {"+a:3", "+a:11"}, "", 0},
        LruCase{"replace_recounts", 10, 10, {"+a:3", "+a:5", "+b:5"}, "ab", 10},
        LruCase{"erase_frees", 2, 10, {"+a:5", "+b:5", "-a", "+c:5"}, "bc", 10},
        LruCase{"no_room", 0, 10, {"+a:1"}, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

using EMapi::EAttachedFile;
using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ReadMailCache;

EMessage ReadMail() {
    EMessage mail;
    mail.Identifier() = "7.42";
    mail.Subject() = "PYLO: hello";
    mail.Body() = "text";
    mail.MessageId() = "<a@b>";
    EAttachedFile file;
    file.SetFile(pylo::Chaine(), "PYLO.ini");
    file.SetPartIndex(0);
    file.SetSize(120);
    mail.Attachments().Append(file);
    return mail;
}

TEST(ReadMailCache, AnswersOnlyForTheSameScopeIdentifierAndListedHeader) {
    ReadMailCache cache(10, 1 << 20);
    EListRecipients list;
    list.To().Append(ERecipient("Bob", "bob@x"));
    cache.Store("imap h:1 bob INBOX", "7.42", "Subject: PYLO: hello\r\n", ReadMail(), list);

    struct Probe {
        const char* scope;
        const char* id;
        const char* header;
        bool found;
    };
    for (const Probe& p : {Probe{"imap h:1 bob INBOX", "7.42", "Subject: PYLO: hello\r\n", true},
                           Probe{"imap h:1 bob INBOX", "7.43", "Subject: PYLO: hello\r\n", false},
                           Probe{"imap h:1 eve INBOX", "7.42", "Subject: PYLO: hello\r\n", false},
                           Probe{"imap h:1 bob INBOX", "7.42", "Subject: other\r\n", false},
                           Probe{"", "7.42", "Subject: PYLO: hello\r\n", false}}) {
        EMessage mail;
        EListRecipients got;
        EXPECT_EQ(cache.Find(p.scope, p.id, p.header, true, mail, got), p.found)
            << p.scope << " " << p.id << " " << p.header;
        if (p.found) {
            EXPECT_STREQ(mail.Subject().Text(), "PYLO: hello");
            EXPECT_STREQ(mail.Body().Text(), "text");
            ASSERT_EQ(got.To().Size(), 1u);
            EXPECT_STREQ(got.To()[0].Address().Text(), "bob@x");
        }
    }

    cache.Forget("imap h:1 bob INBOX", "7.42");
    EMessage mail;
    EListRecipients got;
    EXPECT_FALSE(cache.Find("imap h:1 bob INBOX", "7.42", "Subject: PYLO: hello\r\n", true, mail,
                            got));
}

TEST(ReadMailCache, WhatItHandsOutIsTheCallersOwn) {
    ReadMailCache cache(10, 1 << 20);
    cache.Store("s", "7.42", "h", ReadMail(), EListRecipients());

    EMessage first;
    EListRecipients list;
    ASSERT_TRUE(cache.Find("s", "7.42", "h", true, first, list));
    ASSERT_EQ(first.Attachments().Size(), 1u);
    EXPECT_EQ(first.Attachments()[0].PartIndex(), 0);
    EXPECT_EQ(first.Attachments()[0].Size(), 120u);
    // What a reader does with its copy (a file written, a text changed)...
    first.Attachments()[0].SetReceivedFile("/nowhere/PYLO.ini", 120, false);
    first.Subject() = "changed";

    // ... is not seen by the next one.
    EMessage second;
    ASSERT_TRUE(cache.Find("s", "7.42", "h", true, second, list));
    ASSERT_EQ(second.Attachments().Size(), 1u);
    EXPECT_TRUE(second.Attachments()[0].PathName().IsEmpty());
    EXPECT_STREQ(second.Subject().Text(), "PYLO: hello");

    EMessage bare;
    ASSERT_TRUE(cache.Find("s", "7.42", "h", false, bare, list));
    EXPECT_TRUE(bare.Attachments().IsEmpty()) << "attachments only when asked for";
}

}  // namespace
