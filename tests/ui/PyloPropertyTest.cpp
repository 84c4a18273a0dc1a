// The settings page in a host's settings sheet, driven by clicks and keys:
// what it shows of the manager, what confirming hands over, and that
// cancelling hands over nothing, the advanced dialog included.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "manager/PyloManager.h"
#include "tests/ui/UiTesting.h"
#include "tools/settings/SettingsSheet.h"
#include "ui/CPropertyPage.h"

namespace pylo::ui {
namespace {

using ui_testing::Click;
using ui_testing::Control;
using ui_testing::Str;
using ui_testing::WhenModal;

// Opens the advanced dialog from the page, chooses Home mail (row 1 of the
// Office mail settings), logs in as mmuster, keeps the session, confirms.
void ChooseHomeMailAsMmuster(QWidget* page) {
    WhenModal([](QWidget* dialog) {
        QListWidget* list = Control<QListWidget>(dialog, 13709);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(1)).center());
        QLineEdit* user = Control<QLineEdit>(dialog, 13706);
        user->selectAll();
        QTest::keyClicks(user, "mmuster");
        Click(Control<QCheckBox>(dialog, 13713));
        Click(Control<QPushButton>(dialog, 1));
    });
    Click(Control<QPushButton>(page, 13708));
}

// Opens the advanced dialog from the page, checks that it shows the Office
// mail settings (the page's copies), and cancels it.
void ExpectAdvancedShowsOfficeSettings(QWidget* page, const char* when) {
    WhenModal([when](QWidget* dialog) {
        QListWidget* list = Control<QListWidget>(dialog, 13709);
        ASSERT_NE(list->currentItem(), nullptr) << when;
        EXPECT_EQ(list->currentItem()->text().toStdString(), "Office mail") << when;
        EXPECT_TRUE(Control<QCheckBox>(dialog, 13704)->isChecked()) << when;
        EXPECT_EQ(Control<QLineEdit>(dialog, 13706)->text().toStdString(), "jdupont") << when;
        EXPECT_EQ(Control<QLineEdit>(dialog, 13707)->text().toStdString(), "s3cret") << when;
        EXPECT_FALSE(Control<QCheckBox>(dialog, 13713)->isChecked()) << when;
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    Click(Control<QPushButton>(page, 13708));
}

// The page's controls as the Office mail settings show them.
void ExpectPageShowsOfficeSettings(QWidget* page, const char* when) {
    EXPECT_FALSE(Control<QCheckBox>(page, 13703)->isChecked()) << when;
    EXPECT_TRUE(Control<QCheckBox>(page, 13701)->isChecked()) << when;
    EXPECT_EQ(Control<QLineEdit>(page, 13702)->text().toStdString(), "10") << when;
    EXPECT_TRUE(Control<QLineEdit>(page, 13702)->isEnabled()) << when;
    EXPECT_FALSE(Control<QCheckBox>(page, 13712)->isChecked()) << when;
}

// Every control of the page and every value of the advanced dialog changed.
void ChangeEverything(QWidget* page) {
    Click(Control<QCheckBox>(page, 13703));
    Click(Control<QCheckBox>(page, 13712));
    QLineEdit* minutes = Control<QLineEdit>(page, 13702);
    minutes->selectAll();
    QTest::keyClicks(minutes, "25");
    Click(Control<QCheckBox>(page, 13701));  // empties and disables the box
    ChooseHomeMailAsMmuster(page);
}

class PyloPropertyTest : public ui_testing::ProvidersTest {
protected:
    // Runs act on the page's widget from the sheet's event loop, then closes
    // the sheet with OK or Cancel.
    static void Exec(tools::SettingsSheet& sheet, CPropertyPage* page,
                     const std::function<void(QWidget*)>& act, bool confirm) {
        QWidget* widget = page->GetSafeHwnd();
        WhenModal([&](QWidget*) {
            act(widget);
            Click(
                sheet.Buttons()->button(confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel));
        });
        sheet.exec();
    }

    // Shows the manager's page in a sheet of its own, once.
    void RunSheet(const std::function<void(QWidget*)>& act, bool confirm) {
        CPropertyPage* page = manager_.AllocParamPage();
        ASSERT_NE(page, nullptr);
        {
            tools::SettingsSheet sheet(QStringLiteral("Host"));
            ASSERT_TRUE(sheet.AddPage(page));
            Exec(sheet, page, act, confirm);
        }
        EXPECT_TRUE(manager_.FreeParamPage(page));
    }

    // Office mail, explicit login as jdupont, session not kept, checks every
    // ten minutes and not on start, no automatic download.
    void SetOfficeSettings() {
        WriteSystemProviders(
            "[Office mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
            "[Home mail]\nstore = maildir:///nonexistent/home\n");
        manager_.SetCheckInfos(false, false, 600);
        manager_.SetLoginInfos(false, true, Chaine("jdupont"), Chaine("s3cret"));
        manager_.SetProvider(Chaine("Office mail"));
    }
    void ExpectOfficeSettings(const char* when) const {
        EXPECT_EQ(Str(manager_.Provider()), "Office mail") << when;
        EXPECT_EQ(Str(manager_.UserName()), "jdupont") << when;
        EXPECT_EQ(Str(manager_.Password()), "s3cret") << when;
        EXPECT_TRUE(manager_.UseExplicitLogin()) << when;
        EXPECT_FALSE(manager_.KeepConnected()) << when;
        EXPECT_EQ(manager_.CheckTime(), 600u) << when;
        EXPECT_FALSE(manager_.CheckOnStart()) << when;
        EXPECT_FALSE(manager_.AutoRefresh()) << when;
    }

    PyloManager manager_;
};

TEST_F(PyloPropertyTest, TheMinutesBoxAndWhatConfirmingStores) {
    struct Case {
        const char* name;
        unsigned long checkTime;
        std::function<void(QWidget*)> act;
        const char* shown;  // the minutes box on opening
        bool enabled;       // and whether it is enabled
        unsigned long stored;
    };
    const Case cases[] = {
        {"90 s shows 1 and stores 60", 90, [](QWidget*) {}, "1", true, 60},
        {"3599 s drops the seconds", 3599, [](QWidget*) {}, "59", true, 3540},
        {"0 s: unchecked, empty, disabled", 0, [](QWidget*) {}, "", false, 0},
        {"typed minutes",
         600,
         [](QWidget* page) {
             QLineEdit* minutes = Control<QLineEdit>(page, 13702);
             minutes->selectAll();
             QTest::keyClicks(minutes, "25");
         },
         "10",
         true,
         1500},
        {"unchecked: emptied, disabled, 0 stored",
         600,
         [](QWidget* page) {
             Click(Control<QCheckBox>(page, 13701));
             EXPECT_EQ(Control<QLineEdit>(page, 13702)->text(), "");
             EXPECT_FALSE(Control<QLineEdit>(page, 13702)->isEnabled());
         },
         "10",
         true,
         0},
        {"checked again: the manager's value, not the typed one",
         600,
         [](QWidget* page) {
             QLineEdit* minutes = Control<QLineEdit>(page, 13702);
             minutes->selectAll();
             QTest::keyClicks(minutes, "7");
             Click(Control<QCheckBox>(page, 13701));
             Click(Control<QCheckBox>(page, 13701));
             EXPECT_EQ(minutes->text(), "10");
             EXPECT_TRUE(minutes->isEnabled());
         },
         "10",
         true,
         600},
        {"checked from 0: shows 0, an emptied box stores 0",
         0,
         [](QWidget* page) {
             Click(Control<QCheckBox>(page, 13701));
             EXPECT_EQ(Control<QLineEdit>(page, 13702)->text(), "0");
             Control<QLineEdit>(page, 13702)->clear();
         },
         "",
         false,
         0},
        {"nine digits: capped at what the store holds",
         60,
         [](QWidget* page) {
             QLineEdit* minutes = Control<QLineEdit>(page, 13702);
             minutes->selectAll();
             QTest::keyClicks(minutes, "999999999");
         },
         "1",
         true,
         4294967295UL},
    };
    for (const Case& c : cases) {
        manager_.SetCheckInfos(false, false, c.checkTime);
        RunSheet(
            [&c](QWidget* page) {
                QLineEdit* minutes = Control<QLineEdit>(page, 13702);
                EXPECT_EQ(minutes->text().toStdString(), c.shown) << c.name;
                EXPECT_EQ(minutes->isEnabled(), c.enabled) << c.name;
                EXPECT_EQ(Control<QCheckBox>(page, 13701)->isChecked(), c.checkTime != 0) << c.name;
                c.act(page);
            },
            true);
        EXPECT_EQ(manager_.CheckTime(), c.stored) << c.name;
    }
}

TEST_F(PyloPropertyTest, TheCheckBoxesShowAndStoreTheirFlags) {
    for (const bool onStart : {false, true}) {
        for (const bool autoRefresh : {false, true}) {
            manager_.SetCheckInfos(onStart, autoRefresh, 120);
            RunSheet(
                [&](QWidget* page) {
                    EXPECT_EQ(Control<QCheckBox>(page, 13703)->isChecked(), onStart);
                    EXPECT_EQ(Control<QCheckBox>(page, 13712)->isChecked(), autoRefresh);
                    Click(Control<QCheckBox>(page, 13703));
                    Click(Control<QCheckBox>(page, 13712));
                },
                true);
            EXPECT_EQ(manager_.CheckOnStart(), !onStart);
            EXPECT_EQ(manager_.AutoRefresh(), !autoRefresh);
            EXPECT_EQ(manager_.CheckTime(), 120u);
        }
    }
}

// The advanced dialog changes the page's copies: they reach the manager
// with the sheet's OK, and never with its Cancel.
TEST_F(PyloPropertyTest, AdvancedValuesReachTheManagerOnlyWhenTheSheetIsConfirmed) {
    for (const bool confirm : {false, true}) {
        SetOfficeSettings();
        RunSheet(ChooseHomeMailAsMmuster, confirm);
        EXPECT_EQ(Str(manager_.Provider()), confirm ? "Home mail" : "Office mail") << confirm;
        EXPECT_EQ(Str(manager_.UserName()), confirm ? "mmuster" : "jdupont") << confirm;
        EXPECT_EQ(Str(manager_.Password()), "s3cret") << confirm;
        EXPECT_TRUE(manager_.UseExplicitLogin()) << confirm;
        EXPECT_EQ(manager_.KeepConnected(), confirm) << confirm;
        EXPECT_EQ(manager_.CheckTime(), 600u) << confirm;
    }
}

TEST_F(PyloPropertyTest, CancellingTheAdvancedDialogKeepsThePagesCopies) {
    manager_.SetLoginInfos(true, true, Chaine("jdupont"), Chaine("s3cret"));
    RunSheet(
        [](QWidget* page) {
            WhenModal([](QWidget* dialog) {
                Click(Control<QCheckBox>(dialog, 13704));
                Click(Control<QCheckBox>(dialog, 13713));
                QTest::keyClick(dialog, Qt::Key_Escape);
            });
            Click(Control<QPushButton>(page, 13708));
        },
        true);
    EXPECT_EQ(Str(manager_.UserName()), "jdupont");
    EXPECT_EQ(Str(manager_.Password()), "s3cret");
    EXPECT_TRUE(manager_.UseExplicitLogin());
    EXPECT_TRUE(manager_.KeepConnected());
}

// The page hands its manager to the advanced dialog: a provider that takes
// tokens is offered the sign-in, and the password the page held for it is
// dropped, as such a provider never gets one.
TEST_F(PyloPropertyTest, TheAdvancedDialogOffersTheManagersSignInForATokenProvider) {
    WriteSystemProviders(
        "[Token mail]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
        "auth = oauth2\ngrant = device\ntoken-endpoint = https://127.0.0.1:1/token\n"
        "device-endpoint = https://127.0.0.1:1/device\nclient-id = pylo\n");
    manager_.SetLoginInfos(false, true, Chaine("jdupont@example.org"), Chaine("s3cret"));
    manager_.SetProvider(Chaine("Token mail"));
    RunSheet(
        [](QWidget* page) {
            WhenModal([](QWidget* dialog) {
                EXPECT_TRUE(Control<QGroupBox>(dialog, 13717)->isVisible());
                EXPECT_TRUE(Control<QPushButton>(dialog, 13715)->isEnabled());
                EXPECT_EQ(Control<QLabel>(dialog, 13714)->text().toStdString(),
                          "Pas encore connect\xC3\xA9.");
                EXPECT_FALSE(Control<QLineEdit>(dialog, 13707)->isEnabled());
                Click(Control<QPushButton>(dialog, 1));
            });
            Click(Control<QPushButton>(page, 13708));
        },
        true);
    EXPECT_EQ(Str(manager_.UserName()), "jdupont@example.org");
    EXPECT_EQ(Str(manager_.Password()), "");
}

// A host that keeps its sheet and the page in it: the sheet's Cancel puts
// the page back to the manager's values, the copies the advanced dialog
// confirmed included, so that the next showing shows them and its OK hands
// nothing cancelled over.
TEST_F(PyloPropertyTest, CancelInAKeptSheetShowsTheManagersValuesAgain) {
    SetOfficeSettings();
    CPropertyPage* page = manager_.AllocParamPage();
    ASSERT_NE(page, nullptr);
    {
        tools::SettingsSheet sheet(QStringLiteral("Host"));
        ASSERT_TRUE(sheet.AddPage(page));
        Exec(sheet, page, ChangeEverything, false);
        ExpectOfficeSettings("cancelled");
        Exec(
            sheet, page,
            [](QWidget* widget) {
                ExpectPageShowsOfficeSettings(widget, "shown again");
                ExpectAdvancedShowsOfficeSettings(widget, "shown again");
            },
            true);
        ExpectOfficeSettings("confirmed after the cancel");
    }
    EXPECT_TRUE(manager_.FreeParamPage(page));
}

// A page made again while it is kept (a host that builds its sheet's tabs
// each time it shows it) shows what the manager holds now, not what it
// showed or was given before.
TEST_F(PyloPropertyTest, APageMadeAgainShowsTheManagersCurrentValues) {
    manager_.SetCheckInfos(true, true, 120);
    manager_.SetLoginInfos(true, false, Chaine("mmuster"), Chaine("geheim"));
    manager_.SetProvider(Chaine("Home mail"));
    QWidget sheet;
    CPropertyPage* page = manager_.AllocParamPage();
    QWidget* widget = page->Create(&sheet);
    ASSERT_NE(widget, nullptr);
    Click(Control<QCheckBox>(widget, 13712));

    SetOfficeSettings();  // the manager changes meanwhile, not through the page
    ASSERT_EQ(page->Create(&sheet), widget) << "the same widget";
    ExpectPageShowsOfficeSettings(widget, "made again");
    ExpectAdvancedShowsOfficeSettings(widget, "made again");
    page->OnOK();
    ExpectOfficeSettings("confirmed");
    EXPECT_TRUE(manager_.FreeParamPage(page));
}

class ForeignPage : public CPropertyPage {
public:
    explicit ForeignPage(bool* destroyed) : CPropertyPage(13709), destroyed_(destroyed) {}
    ~ForeignPage() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

TEST_F(PyloPropertyTest, FreeParamPageDestroysOnlyItsOwnPages) {
    EXPECT_FALSE(manager_.FreeParamPage(nullptr));

    bool destroyed = false;
    auto foreign = std::make_unique<ForeignPage>(&destroyed);
    EXPECT_TRUE(manager_.FreeParamPage(foreign.get()));
    EXPECT_FALSE(destroyed) << "left alone";
    foreign.reset();
    EXPECT_TRUE(destroyed);

    PyloManager other;
    CPropertyPage* page = other.AllocParamPage();
    QPointer<QWidget> widget = page->Create();
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(manager_.FreeParamPage(page)) << "a page of another manager";
    EXPECT_EQ(widget, nullptr) << "destroyed with its widget";
}

}  // namespace
}  // namespace pylo::ui
