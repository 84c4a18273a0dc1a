// Windows-1252 text to Qt's text and back.
#include <gtest/gtest.h>

#include <string>

#include "ui/Text1252.h"

namespace pylo::ui {
namespace {

TEST(Text1252, EveryByteComesBackAsItWas) {
    std::string all;
    for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
    const QString wide = ToQString(all.data(), static_cast<int>(all.size()));
    ASSERT_EQ(wide.size(), 255);
    EXPECT_EQ(wide[0x80 - 1], QChar(0x20AC)) << "the euro sign";
    EXPECT_EQ(wide[0xE9 - 1], QChar(0x00E9));
    EXPECT_EQ(wide[0x81 - 1], QChar(0x0081)) << "undefined: the C1 control";
    const QByteArray back = To1252(wide);
    EXPECT_EQ(std::string(back.constData(), static_cast<std::size_t>(back.size())), all);
}

TEST(Text1252, WhatTheCodePageLacksBecomesAQuestionMark) {
    struct Case {
        QString text;
        const char* expected;
    };
    for (const Case& c : {Case{QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"),
                               "Gr\xFC\xDF" "e \x80"},
                          Case{QString::fromUtf8("\xE2\x98\x83 snow"), "? snow"},
                          Case{QString::fromUtf8("\xF0\x9F\x98\x80!"), "?!"},  // two code units
                          Case{QString("ab") + QChar(0) + "cd", "ab"}}) {
        EXPECT_EQ(To1252(c.text), QByteArray(c.expected)) << c.text.toStdString();
    }
}

}  // namespace
}  // namespace pylo::ui
