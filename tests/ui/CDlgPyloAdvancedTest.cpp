// The advanced mail settings dialog over providers files of the test's own:
// the list and the row chosen at first, the login fields, the note for
// software that needs a login, and what OK and Cancel hand back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "foundation/resources/ELoc.h"
#include "manager/PyloManager.h"
#include "tests/ui/UiTesting.h"
#include "ui/CDlgPyloAdvanced.h"

namespace pylo::ui {
namespace {

using ui_testing::Click;
using ui_testing::Control;
using ui_testing::Str;
using ui_testing::WhenModal;

// Office mail needs a login (an IMAP store), Home mail does not (a Maildir).
constexpr const char* kOfficeIsDefault =
    "[Office mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\ndefault = yes\n"
    "[Home mail]\nstore = maildir:///nonexistent/home\n";
constexpr const char* kNoDefault =
    "[Office mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
    "[Home mail]\nstore = maildir:///nonexistent/home\n";

void ClickRow(QListWidget* list, int row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(row)).center());
}

std::vector<std::string> Rows(QListWidget* list) {
    std::vector<std::string> rows;
    for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
    return rows;
}

class AdvancedTest : public ui_testing::ProvidersTest {
protected:
    // Runs the dialog, acts on it from its event loop, and returns DoModal's
    // result.
    int Run(const std::function<void(QWidget*)>& act) {
        WhenModal(act);
        return dialog_.DoModal();
    }

    CDlgPyloAdvanced dialog_;
};

TEST_F(AdvancedTest, TheListAndTheRowChosenAtFirst) {
    struct Case {
        const char* name;
        const char* providers;
        const char* provider;
        std::vector<std::string> rows;
        int selected;
        bool noteShown;
        const char* confirmed;  // the provider after OK
    };
    const std::vector<std::string> withDefault = {"<D\xC3\xA9" "faut> (Office mail)", "Office mail",
                                                  "Home mail"};
    const std::vector<std::string> plain = {"Office mail", "Home mail"};
    const Case cases[] = {
        {"exact name", kOfficeIsDefault, "Office mail", withDefault, 1, true, "Office mail"},
        {"another letter case: the default entry", kOfficeIsDefault, "office mail", withDefault, 0,
         true, ""},
        {"empty: the default entry", kOfficeIsDefault, "", withDefault, 0, true, ""},
        {"software without login", kOfficeIsDefault, "Home mail", withDefault, 2, false,
         "Home mail"},
        {"no default: another case takes the first", kNoDefault, "home mail", plain, 0, true,
         "Office mail"},
        {"no default: exact name", kNoDefault, "Home mail", plain, 1, false, "Home mail"},
        {"no file: the built-in one, the default", "", "", {"<D\xC3\xA9" "faut> (Local mail)",
                                                            "Local mail"}, 0, false, ""},
    };
    for (const Case& c : cases) {
        WriteSystemProviders(c.providers);
        CDlgPyloAdvanced dialog;
        dialog.provider = Chaine(c.provider);
        WhenModal([&c](QWidget* window) {
            QListWidget* list = Control<QListWidget>(window, 13709);
            EXPECT_EQ(Rows(list), c.rows) << c.name;
            ASSERT_EQ(list->selectedItems().size(), 1) << c.name;
            EXPECT_EQ(list->row(list->selectedItems().front()), c.selected) << c.name;
            EXPECT_EQ(!Control<QLabel>(window, 13710)->isHidden(), c.noteShown) << c.name;
            EXPECT_TRUE(Control<QCheckBox>(window, 13704)->isEnabled()) << c.name;
            Click(Control<QPushButton>(window, 1));
        });
        ASSERT_EQ(dialog.DoModal(), CWnd::IDOK) << c.name;
        EXPECT_EQ(Str(dialog.provider), c.confirmed) << c.name;
    }
}

TEST_F(AdvancedTest, ChoosingARowShowsTheNoteForSoftwareThatNeedsALogin) {
    WriteSystemProviders(kOfficeIsDefault);
    dialog_.provider = Chaine("Home mail");
    ASSERT_EQ(Run([](QWidget* window) {
                  QListWidget* list = Control<QListWidget>(window, 13709);
                  QLabel* note = Control<QLabel>(window, 13710);
                  EXPECT_TRUE(note->isHidden());
                  ClickRow(list, 1);
                  EXPECT_FALSE(note->isHidden()) << "Office mail needs a login";
                  ClickRow(list, 2);
                  EXPECT_TRUE(note->isHidden());
                  ClickRow(list, 0);
                  EXPECT_FALSE(note->isHidden()) << "the default, Office mail";
                  Click(Control<QPushButton>(window, 1));
              }),
              CWnd::IDOK);
    EXPECT_EQ(Str(dialog_.provider), "") << "the default entry";
}

TEST_F(AdvancedTest, TheLoginFieldsFollowTheProfileBox) {
    struct Case {
        const char* name;
        bool useProfile;
        std::function<void(QWidget*)> act;
        bool storedUse;
        const char* storedUser;
        const char* storedPassword;
    };
    const Case cases[] = {
        {"kept as shown", true, [](QWidget*) {}, true, "jdupont", "s3cret"},
        {"unchecked: emptied and disabled",
         true,
         [](QWidget* w) {
             Click(Control<QCheckBox>(w, 13704));
             EXPECT_EQ(Control<QLineEdit>(w, 13706)->text(), "");
             EXPECT_EQ(Control<QLineEdit>(w, 13707)->text(), "");
             EXPECT_FALSE(Control<QLineEdit>(w, 13706)->isEnabled());
             EXPECT_FALSE(Control<QLineEdit>(w, 13707)->isEnabled());
             EXPECT_TRUE(Control<QPushButton>(w, 13711)->isEnabled());
         },
         false,
         "",
         ""},
        {"checked again: the values handed in",
         true,
         [](QWidget* w) {
             Click(Control<QCheckBox>(w, 13704));
             Click(Control<QCheckBox>(w, 13704));
         },
         true,
         "jdupont",
         "s3cret"},
        {"checked from off, then typed",
         false,
         [](QWidget* w) {
             EXPECT_EQ(Control<QLineEdit>(w, 13706)->text(), "");
             EXPECT_FALSE(Control<QLineEdit>(w, 13706)->isEnabled());
             Click(Control<QCheckBox>(w, 13704));
             EXPECT_EQ(Control<QLineEdit>(w, 13706)->text(), "jdupont");
             QLineEdit* secret = Control<QLineEdit>(w, 13707);
             secret->selectAll();
             QTest::keyClicks(secret, "n");
             secret->insert(ui_testing::Utf8("\xC3\xA9u"));  // no key for it offscreen
         },
         true,
         "jdupont",
         "n\xE9u"},
    };
    WriteSystemProviders(kOfficeIsDefault);
    for (const Case& c : cases) {
        CDlgPyloAdvanced dialog;
        dialog.provider = Chaine("Office mail");
        dialog.useExplicitLogin = c.useProfile;
        dialog.userName = Chaine("jdupont");
        dialog.password = Chaine("s3cret");
        WhenModal([&c](QWidget* w) {
            EXPECT_EQ(Control<QCheckBox>(w, 13704)->isChecked(), c.useProfile) << c.name;
            EXPECT_EQ(Control<QLineEdit>(w, 13706)->isEnabled(), c.useProfile) << c.name;
            c.act(w);
            Click(Control<QPushButton>(w, 1));
        });
        ASSERT_EQ(dialog.DoModal(), CWnd::IDOK) << c.name;
        EXPECT_EQ(dialog.useExplicitLogin, c.storedUse) << c.name;
        EXPECT_EQ(Str(dialog.userName), c.storedUser) << c.name;
        EXPECT_EQ(Str(dialog.password), c.storedPassword) << c.name;
        EXPECT_EQ(Str(dialog.provider), "Office mail") << c.name;
    }
}

// A provider that takes tokens never gets a password: its field is emptied
// and disabled while it is chosen, and what was typed in the user name stays.
TEST_F(AdvancedTest, ATokenProviderTakesNoPassword) {
    struct Case {
        const char* name;
        std::vector<int> rows;  // clicked in turn
        const char* provider;
        const char* password;
    };
    const Case cases[] = {
        {"token provider chosen", {1}, "Token mail", ""},
        {"and the password provider again", {1, 0}, "Office mail", "s3cret"},
    };
    WriteSystemProviders(
        "[Office mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
        "[Token mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
        "auth = oauth2\ngrant = device\ntoken-endpoint = https://127.0.0.1:1/token\n"
        "device-endpoint = https://127.0.0.1:1/device\nclient-id = pylo\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDlgPyloAdvanced dialog;
        dialog.provider = Chaine("Office mail");
        dialog.useExplicitLogin = true;
        dialog.userName = Chaine("jdupont");
        dialog.password = Chaine("s3cret");
        WhenModal([&c](QWidget* w) {
            QLineEdit* user = Control<QLineEdit>(w, 13706);
            QLineEdit* secret = Control<QLineEdit>(w, 13707);
            QTest::keyClicks(user, "@example.org");
            for (int row : c.rows) {
                ClickRow(Control<QListWidget>(w, 13709), row);
                EXPECT_EQ(secret->isEnabled(), row == 0);
                EXPECT_EQ(secret->text().toStdString(), row == 0 ? "s3cret" : "");
                EXPECT_EQ(user->text().toStdString(), "jdupont@example.org");
                EXPECT_TRUE(user->isEnabled());
            }
            Click(Control<QPushButton>(w, 1));
        });
        EXPECT_EQ(dialog.DoModal(), CWnd::IDOK);
        EXPECT_EQ(Str(dialog.provider), c.provider);
        EXPECT_EQ(Str(dialog.userName), "jdupont@example.org");
        EXPECT_EQ(Str(dialog.password), c.password);
    }
}

// A sign-in whose server cannot be reached says so with the reason, and the
// dialog can be used again.
TEST_F(AdvancedTest, ASignInThatCannotStartSaysWhy) {
    WriteSystemProviders(
        "[Token mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
        "auth = oauth2\ngrant = device\ntoken-endpoint = https://127.0.0.1:1/token\n"
        "device-endpoint = https://127.0.0.1:1/device\nclient-id = pylo\ntimeout = 5\n");
    PyloManager manager;
    dialog_.manager = &manager;
    dialog_.provider = Chaine("Token mail");
    QString shown;
    EXPECT_EQ(
        Run([&shown](QWidget* w) {
            Click(Control<QPushButton>(w, CDlgPyloAdvanced::kSignIn));
            auto* text = Control<QLabel>(w, CDlgPyloAdvanced::kSignInText);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return text->text().startsWith(ui_testing::Utf8("La connexion a")); }, 10000))
                << text->text().toStdString();
            shown = text->text();
            EXPECT_TRUE(Control<QPushButton>(w, CDlgPyloAdvanced::kSignIn)->isEnabled());
            EXPECT_FALSE(Control<QPushButton>(w, CDlgPyloAdvanced::kCancelSignIn)->isEnabled());
            Click(Control<QPushButton>(w, 2));
        }),
        CWnd::IDCANCEL);
    EXPECT_TRUE(shown.contains("did not start a sign-in")) << shown.toStdString();
    EXPECT_FALSE(manager.OAuthSignedIn());
}

TEST_F(AdvancedTest, KeepConnectedGoesInAndOut) {
    for (const bool keep : {false, true}) {
        CDlgPyloAdvanced dialog;
        dialog.keepConnected = keep;
        WhenModal([keep](QWidget* w) {
            EXPECT_EQ(Control<QCheckBox>(w, 13713)->isChecked(), keep);
            Click(Control<QCheckBox>(w, 13713));
            Click(Control<QPushButton>(w, 1));
        });
        ASSERT_EQ(dialog.DoModal(), CWnd::IDOK);
        EXPECT_EQ(dialog.keepConnected, !keep);
    }
}

TEST_F(AdvancedTest, CancellingHandsBackNothing) {
    WriteSystemProviders(kOfficeIsDefault);
    dialog_.provider = Chaine("Office mail");
    dialog_.useExplicitLogin = true;
    dialog_.userName = Chaine("jdupont");
    dialog_.password = Chaine("s3cret");
    ASSERT_EQ(Run([](QWidget* w) {
                  ClickRow(Control<QListWidget>(w, 13709), 2);
                  Click(Control<QCheckBox>(w, 13704));
                  Click(Control<QCheckBox>(w, 13713));
                  Click(Control<QPushButton>(w, 2));
              }),
              CWnd::IDCANCEL);
    EXPECT_EQ(Str(dialog_.provider), "Office mail");
    EXPECT_TRUE(dialog_.useExplicitLogin);
    EXPECT_EQ(Str(dialog_.userName), "jdupont");
    EXPECT_EQ(Str(dialog_.password), "s3cret");
    EXPECT_FALSE(dialog_.keepConnected);
}

TEST_F(AdvancedTest, GermanUnderSwissGerman) {
    WriteSystemProviders(kOfficeIsDefault);
    const std::uint16_t saved = ELoc::Instance().language;
    ELoc::Instance().language = ELoc::kGermanSwiss;
    ASSERT_EQ(Run([](QWidget* w) {
                  EXPECT_EQ(w->windowTitle(), "Erweiterte Mail-Einstellungen");
                  EXPECT_EQ(Control<QListWidget>(w, 13709)->item(0)->text(),
                            "<Standard> (Office mail)");
                  EXPECT_EQ(Control<QPushButton>(w, 2)->text(), "Abbrechen");
                  QTest::keyClick(w, Qt::Key_Escape);
              }),
              CWnd::IDCANCEL);
    ELoc::Instance().language = saved;
}

}  // namespace
}  // namespace pylo::ui
