// The advanced dialog's OAuth 2.0 sign-in against the test authorization
// server, driven through the dialog's buttons while a person approves the
// code on the server's pages: approved (and the login test then logs on with
// the token), cancelled, run out, closed while it waits; and no sign-in for
// a provider that takes a password.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <string>
#include <thread>

#include "foundation/resources/ELoc.h"
#include "manager/PyloManager.h"
#include "tests/support/DeviceApproval.h"
#include "tests/support/ServerProviders.h"
#include "tests/ui/UiTesting.h"
#include "ui/CDlgPyloAdvanced.h"

namespace pylo::ui {
namespace {

using testing_support::Servers;
using ui_testing::Click;
using ui_testing::Control;
using ui_testing::Str;
using ui_testing::Utf8;

constexpr const char* kDevice = "Fixture Sign-in";
constexpr const char* kPassword = "Office mail";

constexpr const char* kSignedInFr = "Connexion réussie : le jeton est enregistré.";
constexpr const char* kCancelledFr = "Connexion interrompue.";
constexpr const char* kExpiredFr = "Le code a expiré avant d'être confirmé. Recommencez.";

class SignInTest : public ui_testing::ProvidersTest {
protected:
    void SetUp() override {
        ui_testing::ProvidersTest::SetUp();
        savedLanguage_ = ELoc::Instance().language;
        ELoc::Instance().language = ELoc::kFrench;
        const auto& oauth = Servers().oauth;
        alice_ = Servers().User("alice");
        ASSERT_NE(alice_, nullptr);
        WriteSystemProviders(
            testing_support::ServerProviderEntry(kPassword, "default = yes\n") +
            testing_support::ServerProviderEntry(
                kDevice, "auth = oauth2\ngrant = device\ntoken-endpoint = " + oauth.tokenEndpoint +
                             "\ndevice-endpoint = " + oauth.deviceEndpoint +
                             "\nscope = " + oauth.scope + "\nclient-id = " + oauth.deviceClient +
                             "\nneed-login = yes\n"));
        ASSERT_TRUE(manager_.LoadSettings());
        dialog_.manager = &manager_;
        dialog_.provider = Chaine(kDevice);
        dialog_.useExplicitLogin = true;
        dialog_.userName = Chaine(alice_->address.c_str());
    }
    void TearDown() override {
        ELoc::Instance().language = savedLanguage_;
        ui_testing::ProvidersTest::TearDown();
    }

    static QString SignInText(QWidget* window) {
        QLabel* label = Control<QLabel>(window, CDlgPyloAdvanced::kSignInText);
        return label != nullptr ? label->text() : QString();
    }

    // Clicks "Se connecter…" and waits until the user code is shown; the
    // code, empty when none came.
    static std::string StartAndReadCode(QWidget* window) {
        Click(Control<QPushButton>(window, CDlgPyloAdvanced::kSignIn));
        const QString marker = Utf8("le code : ");
        if (!QTest::qWaitFor([&] { return SignInText(window).contains(marker); }, 20000)) {
            ADD_FAILURE() << "no code shown: " << SignInText(window).toStdString();
            return {};
        }
        const QString text = SignInText(window);
        QString code = text.mid(text.indexOf(marker) + marker.size());
        code = code.left(code.indexOf('\n') >= 0 ? code.indexOf('\n') : code.size());
        EXPECT_TRUE(text.contains(QString::fromStdString(Servers().oauth.verificationUrl)))
            << text.toStdString();
        return code.toStdString();
    }

    // Waits until the sign-in text is want; the milliseconds it took.
    static qint64 WaitForText(QWidget* window, const QString& want, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return SignInText(window) == want; }, timeoutMs))
            << "shown: " << SignInText(window).toStdString();
        return clock.elapsed();
    }

    const testing_support::MailUser* alice_ = nullptr;
    std::uint16_t savedLanguage_ = 0;
    PyloManager manager_;
    CDlgPyloAdvanced dialog_;
};

TEST_F(SignInTest, ApprovedTheTokenIsKeptAndTheLoginTestUsesIt) {
    bool approved = false;
    std::string problem;
    QString loginMessage;
    ui_testing::WhenModal([&](QWidget* window) {
        auto* password = Control<QLineEdit>(window, CDlgPyloAdvanced::kPassword);
        ASSERT_NE(password, nullptr);
        EXPECT_FALSE(password->isEnabled()) << "a token provider asks for no password";
        EXPECT_EQ(SignInText(window), Utf8("Pas encore connecté."));
        const std::string code = StartAndReadCode(window);
        ASSERT_FALSE(code.empty());
        // The wait runs on: the list and the login test wait with it.
        EXPECT_FALSE(Control<QListWidget>(window, CDlgPyloAdvanced::kList)->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(window, CDlgPyloAdvanced::kTryLogin)->isEnabled());
        EXPECT_TRUE(Control<QPushButton>(window, CDlgPyloAdvanced::kCancelSignIn)->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(window, CDlgPyloAdvanced::kSignIn)->isEnabled());
        std::thread person([&] {
            approved = testing_support::DeviceApproval::Approve(
                Servers().oauth.verificationUrl, Servers().caCert, code, alice_->address,
                alice_->password, problem);
        });
        WaitForText(window, Utf8(kSignedInFr), 30000);
        person.join();
        EXPECT_TRUE(Control<QPushButton>(window, CDlgPyloAdvanced::kTryLogin)->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(window, CDlgPyloAdvanced::kCancelSignIn)->isEnabled());

        ui_testing::WhenModal([&](QWidget* box) {
            auto* message = qobject_cast<QMessageBox*>(box);
            ASSERT_NE(message, nullptr);
            loginMessage = message->text();
            Click(message->button(QMessageBox::Ok));
        });
        Click(Control<QPushButton>(window, CDlgPyloAdvanced::kTryLogin));
        Click(Control<QPushButton>(window, CWnd::IDCANCEL));
    });
    EXPECT_EQ(dialog_.DoModal(), CWnd::IDCANCEL);
    EXPECT_TRUE(approved) << problem;
    EXPECT_TRUE(manager_.OAuthSignedIn()) << "the sign-in stays, whatever the dialog's end";
    EXPECT_EQ(loginMessage.toStdString(), "Connexion réussie.");

    // A manager of the next run reads the sealed sign-in back.
    PyloManager next;
    ASSERT_TRUE(next.LoadSettings());
    EXPECT_TRUE(next.OAuthSignedIn());
}

TEST_F(SignInTest, CancelledItEndsAtOnceAndSaysSo) {
    struct Case {
        std::uint16_t language;
        const char* cancelled;
    };
    const Case cases[] = {{ELoc::kFrench, kCancelledFr},
                          {ELoc::kGermanSwiss, "Anmeldung abgebrochen."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cancelled);
        ELoc::Instance().language = c.language;
        CDlgPyloAdvanced dialog;
        dialog.manager = &manager_;
        dialog.provider = Chaine(kDevice);
        qint64 tookMs = -1;
        ui_testing::WhenModal([&](QWidget* window) {
            Click(Control<QPushButton>(window, CDlgPyloAdvanced::kSignIn));
            // The code is on screen (in any language: the address is).
            const QString address = QString::fromStdString(Servers().oauth.verificationUrl);
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return SignInText(window).contains(address); }, 20000))
                << SignInText(window).toStdString();
            Click(Control<QPushButton>(window, CDlgPyloAdvanced::kCancelSignIn));
            tookMs = WaitForText(window, Utf8(c.cancelled), 10000);
            EXPECT_TRUE(Control<QPushButton>(window, CDlgPyloAdvanced::kSignIn)->isEnabled());
            EXPECT_TRUE(Control<QListWidget>(window, CDlgPyloAdvanced::kList)->isEnabled());
            Click(Control<QPushButton>(window, CWnd::IDCANCEL));
        });
        EXPECT_EQ(dialog.DoModal(), CWnd::IDCANCEL);
        // One poll of the server at most, then the 50 ms steps of the wait.
        EXPECT_GE(tookMs, 0);
        EXPECT_LT(tookMs, 3000);
        EXPECT_FALSE(manager_.OAuthSignedIn());
    }
}

TEST_F(SignInTest, ACodeThatRunsOutSaysSo) {
    dialog_.signInWaitSeconds = 2;
    ui_testing::WhenModal([&](QWidget* window) {
        ASSERT_FALSE(StartAndReadCode(window).empty());
        WaitForText(window, Utf8(kExpiredFr), 15000);
        EXPECT_TRUE(Control<QPushButton>(window, CDlgPyloAdvanced::kSignIn)->isEnabled());
        Click(Control<QPushButton>(window, CWnd::IDCANCEL));
    });
    EXPECT_EQ(dialog_.DoModal(), CWnd::IDCANCEL);
    EXPECT_FALSE(manager_.OAuthSignedIn());
}

TEST_F(SignInTest, ClosedWhileItWaitsTheSignInEnds) {
    struct Case {
        const char* name;
        int button;
        int result;
    };
    const Case cases[] = {{"Cancel", CWnd::IDCANCEL, CWnd::IDCANCEL},
                          {"OK", CWnd::IDOK, CWnd::IDOK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        {
            CDlgPyloAdvanced dialog;
            dialog.manager = &manager_;
            dialog.provider = Chaine(kDevice);
            ui_testing::WhenModal([&](QWidget* window) {
                ASSERT_FALSE(StartAndReadCode(window).empty());
                clock.start();
                Click(Control<QPushButton>(window, c.button));
            });
            EXPECT_EQ(dialog.DoModal(), c.result);
            if (c.result == CWnd::IDOK) {
                EXPECT_EQ(Str(dialog.provider), kDevice);
            }
        }
        // Closed and gone, the worker joined: within one poll of the server.
        EXPECT_LT(clock.elapsed(), 3000) << "the close waited for the sign-in";
        // The queued outcome of the ended worker finds no dialog.
        QTest::qWait(100);
        EXPECT_FALSE(manager_.OAuthSignedIn());
    }
}

TEST_F(SignInTest, OnlyATokenProviderWithAManagerOffersTheSignIn) {
    struct Case {
        const char* name;
        const char* provider;
        bool withManager;
        bool offered;
    };
    const Case cases[] = {
        {"token provider", kDevice, true, true},
        {"password provider", kPassword, true, false},
        {"token provider, no manager", kDevice, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDlgPyloAdvanced dialog;
        dialog.manager = c.withManager ? &manager_ : nullptr;
        dialog.provider = Chaine(c.provider);
        dialog.useExplicitLogin = true;
        dialog.password = Chaine("secret");
        ui_testing::WhenModal([&](QWidget* window) {
            auto* group = Control<QGroupBox>(window, CDlgPyloAdvanced::kSignInGroup);
            ASSERT_NE(group, nullptr);
            EXPECT_EQ(group->isVisible(), c.offered);
            auto* password = Control<QLineEdit>(window, CDlgPyloAdvanced::kPassword);
            const bool tokens = std::string(c.provider) == kDevice;
            EXPECT_EQ(password->isEnabled(), !tokens);
            EXPECT_EQ(password->text().isEmpty(), tokens);
            Click(Control<QPushButton>(window, CWnd::IDCANCEL));
        });
        EXPECT_EQ(dialog.DoModal(), CWnd::IDCANCEL);
    }
}

}  // namespace
}  // namespace pylo::ui
