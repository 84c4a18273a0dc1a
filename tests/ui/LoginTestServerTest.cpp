// The advanced dialog's login test ("Essayer") against the test Dovecot:
// what the message box says for a right and a wrong login, in French and in
// Swiss German.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <string>

#include "foundation/resources/ELoc.h"
#include "tests/support/ServerProviders.h"
#include "tests/ui/UiTesting.h"
#include "ui/CDlgPyloAdvanced.h"

namespace pylo::ui {
namespace {

using ui_testing::Click;
using ui_testing::Control;
using ui_testing::Utf8;

class LoginTest : public ui_testing::ProvidersTest {
protected:
    void SetUp() override {
        ui_testing::ProvidersTest::SetUp();
        const testing_support::MailServers& s = testing_support::Servers();
        // The test body dereferences this user without a check; a fatal failure in SetUp keeps the
        // body from running.
        ASSERT_NE(s.User("alice"), nullptr);
        // The entry's name has to match the provider each case sets on the dialog, "Office mail".
        WriteSystemProviders(testing_support::ServerProviderEntry("Office mail", "default = yes\n"));
    }
};

TEST_F(LoginTest, TheMessageSaysWhetherTheLoginWorks) {
    const testing_support::MailUser& alice = *testing_support::Servers().User("alice");
    struct Case {
        const char* name;
        std::uint16_t language;
        bool useProfile;
        std::string password;
        const char* message;
    };
    // The third row gives the right password but switches the explicit login off, so its failure
    // shows that the typed login is then not used.
    const Case cases[] = {
        {"right password", ELoc::kFrench, true, alice.password, "Connexion réussie."},
        {"wrong password", ELoc::kFrench, true, alice.password + "x", "Echec de la connexion."},
        {"no profile: the default login, none here", ELoc::kFrench, false, alice.password,
         "Echec de la connexion."},
        {"right password, German", ELoc::kGermanSwiss, true, alice.password,
         "Verbindung erfolgreich."},
        {"wrong password, German", ELoc::kGermanSwiss, true, "", "Verbindung misslungen."},
    };
    // The language belongs to one shared instance, so it is saved here and put back after the
    // loop, or later tests would run in the last row's language.
    const std::uint16_t saved = ELoc::Instance().language;
    for (const Case& c : cases) {
        ELoc::Instance().language = c.language;
        CDlgPyloAdvanced dialog;
        dialog.provider = Chaine("Office mail");
        dialog.useExplicitLogin = c.useProfile;
        dialog.userName = Chaine(alice.address.c_str());
        dialog.password = Chaine(c.password.c_str());
        QString shown;
        bool seen = false;
        // Both handlers are registered before the call that opens their window, because DoModal
        // and the click on the test button block until that window closes. The outer one works in
        // the dialog, the inner one in the message box.
        ui_testing::WhenModal([&](QWidget* window) {
            ui_testing::WhenModal([&](QWidget* box) {
                auto* message = qobject_cast<QMessageBox*>(box);
                // A failure here leaves only this lambda: seen stays false and the check after the
                // click reports it.
                ASSERT_NE(message, nullptr) << c.name;
                shown = message->text();
                seen = true;
                Click(message->button(QMessageBox::Ok));
            });
            Click(Control<QPushButton>(window, 13711));
            EXPECT_TRUE(seen) << "the box was shown and closed: " << c.name;
            // Button 2 is Cancel; it ends DoModal with IDCANCEL, so each row finishes without
            // confirming the dialog.
            Click(Control<QPushButton>(window, 2));
        });
        EXPECT_EQ(dialog.DoModal(), CWnd::IDCANCEL) << c.name;
        EXPECT_EQ(shown, Utf8(c.message)) << c.name;
        // Checked against the account's real password, which the message must not reveal, even in
        // the row that typed it with an extra "x".
        EXPECT_FALSE(shown.contains(QString::fromStdString(alice.password))) << c.name;
    }
    ELoc::Instance().language = saved;
}

}  // namespace
}  // namespace pylo::ui
