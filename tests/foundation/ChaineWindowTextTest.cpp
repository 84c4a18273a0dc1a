// A Chaine reading and writing a window's text through WindowText, with a
// window of the test whose answers can be made to disagree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/Chaine.h"
#include "foundation/WindowText.h"

namespace pylo {
namespace {

class FakeWindow : public WindowText {
public:
    explicit FakeWindow(std::string text) : text(std::move(text)) {}
    int GetWindowTextLength() const override {
        return reportedLength >= 0 ? reportedLength : static_cast<int>(text.size());
    }
    int GetWindowText(char* buffer, int size) const override {
        lastSize = size;
        const int count = std::min(static_cast<int>(text.size()), size - 1);
        std::memcpy(buffer, text.data(), static_cast<std::size_t>(count));
        buffer[count] = '\0';
        return copiedAnswer != kTrue ? copiedAnswer : count;
    }
    void SetWindowText(const char* value) override { text = value; }

    std::string text;
    static constexpr int kTrue = std::numeric_limits<int>::min();
    int reportedLength = -1;   // >= 0: what GetWindowTextLength says instead
    int copiedAnswer = kTrue;  // else what GetWindowText says it copied
    mutable int lastSize = 0;
};

struct ReadCase {
    const char* name;
    std::string text;
    int reportedLength;
    int copiedAnswer;  // -1: the true count
    std::string expected;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class WindowTextReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WindowTextReads, TakeWhatTheWindowCopiedUpToItsLength) {
    const ReadCase& c = GetParam();
    FakeWindow window(c.text);
    window.reportedLength = c.reportedLength;
    if (c.copiedAnswer != -1) window.copiedAnswer = c.copiedAnswer;

    const Chaine constructed(&window);
    EXPECT_EQ(std::string(constructed.Text(), constructed.Length()), c.expected);
    if (window.GetWindowTextLength() > 0) {
        EXPECT_EQ(window.lastSize, window.GetWindowTextLength() + 1) << "room for the length";
    }

    Chaine read("old text");
    const Chaine copy = read;
    read.ReadWindowText(&window);
    EXPECT_EQ(std::string(read.Text(), read.Length()), c.expected);
    EXPECT_STREQ(copy.Text(), "old text") << "a copy keeps its characters";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowTextReads,
    ::testing::Values(ReadCase{"plain", "Essayer", -1, -1, "Essayer"},
                      ReadCase{"empty", "", -1, -1, ""},
                      ReadCase{"windows_1252", "Param\xE8tres \x80", -1, -1, "Param\xE8tres \x80"},
                      ReadCase{"long", std::string(300, 'x'), -1, -1, std::string(300, 'x')},
                      // The text shrank between the two calls.
                      ReadCase{"copied_fewer", "abcdef", 10, -1, "abcdef"},
                      // A window claiming to have copied more than its length,
                      // or nothing; one whose length is 0.
                      ReadCase{"claims_too_many", "abc", 3, 99, "abc"},
                      ReadCase{"claims_none", "abc", -1, 0, ""},
                      ReadCase{"claims_negative", "abc", -1, -5, ""},
                      ReadCase{"zero_length", "abc", 0, -1, ""},
                      // A zero byte inside what was copied ends the string.
                      ReadCase{"zero_inside", std::string("ab\0cd", 5), -1, -1, "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowText, NullWindowGivesEmptyAndWritingToItDoesNothing) {
    const Chaine none(static_cast<const WindowText*>(nullptr));
    EXPECT_TRUE(none.IsEmpty());
    Chaine text("abc");
    text.ReadWindowText(nullptr);
    EXPECT_TRUE(text.IsEmpty());
    Chaine("x").WriteWindowText(nullptr);
}

TEST(WindowText, WriteSetsTheWindowsText) {
    FakeWindow window("before");
    Chaine("Profil/Utilisateur :").WriteWindowText(&window);
    EXPECT_EQ(window.text, "Profil/Utilisateur :");
    Chaine().WriteWindowText(&window);
    EXPECT_EQ(window.text, "");
}

}  // namespace
}  // namespace pylo
