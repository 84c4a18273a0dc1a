// CDlgPyloAdvanced: the advanced mail settings, a modal dialog (template
// 13700) opened by the settings page's "Avancé" button.
//
// It lists the mail software of this machine (EMapi::EMapiSetting, read
// afresh when the dialog opens), and edits five values: the provider (the
// chosen software's name, empty for the system's default), whether to log on
// with the named profile, the profile's user name and password, and whether
// to keep the mail session open. The caller sets them before DoModal and
// reads them back after it returned IDOK; on any other end they are as they
// were. Only the sign-in below touches a manager.
//
// The list. When the installed list names a default software, the list
// starts with the row "<Défaut> (name)" (string 13701); row 0 then stands
// for the installed entry that carries the default flag, if any, and row r
// for installed entry r - 1. Otherwise row r is installed entry r. The row
// selected at first is the last one whose name equals the provider byte for
// byte, else row 0.
//
// Controls: 13709 the list, 13710 the note that the software needs a login
// (shown only for such software), 13704 "use the following profile", 13706
// and 13707 the user name and password (enabled only while 13704 is checked;
// unchecking it empties them), 13711 the login test, 13713 keep the session
// open. Choosing a row with no installed entry behind it unchecks and
// disables 13704. The login test logs on to the chosen software with what
// the dialog shows and says "Connexion réussie." or "Echec de la
// connexion." in a message box.
//
// The OAuth 2.0 sign-in. A host that gives the dialog its manager (the
// member manager; the settings page does) offers, for a chosen provider with
// auth = oauth2, the group 13717: a provider that takes tokens never asks
// for a password, so 13707 is then emptied and disabled (the user name
// stays: the token logon names the mailbox). For any other provider, or
// without a manager, the group is hidden. 13715 "Se connecter…" signs in
// with the chosen provider (device grant): a worker thread asks for a code
// (PyloManager::StartOAuthSignIn), then 13714 shows the address to open and
// the user code (text that can be selected and copied), and the worker waits
// for the approval (FinishOAuthSignIn) for as long as the code lives, or
// signInWaitSeconds when shorter; the GUI stays responsive and the outcome
// comes back to the GUI thread by a queued call. While it waits the list,
// the login test and 13715 are disabled and 13716 "Interrompre" cancels
// it. 13714 then says, in the dialog's words, whether it worked, was
// cancelled, or the code ran out (strings 13704 to 13709); a failure adds
// the manager's reason (never a secret). A token got is already sealed in
// the manager's settings, whatever the dialog's end. Closing the dialog
// while a sign-in waits (OK, Cancel, Escape, or destroying it) cancels it
// and joins the worker first. While the worker runs the dialog calls
// nothing on the manager but CancelOAuthSignIn, so the host must not use
// the manager from the GUI thread then either (the dialog is modal).
//
// The login test of an auth = oauth2 provider logs on with the manager's
// sign-in (MapiManager::LoginIsOk).
//
// Threads: the GUI thread only, with a QApplication; the sign-in's worker
// touches only the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "ui/CDialog.h"
#include "ui/CListBox.h"
#include "ui/PyloUiExport.h"

class PyloManager;
class QObject;

namespace pylo::ui {

class PYLO_UI_EXPORT CDlgPyloAdvanced : public CDialog {
public:
    static constexpr unsigned IDD = 13700;

    enum Control : int {
        kList = 13709,
        kNeedLoginNote = 13710,
        kUseProfile = 13704,
        kUserName = 13706,
        kPassword = 13707,
        kTryLogin = 13711,
        kKeepConnected = 13713,
        kSignInText = 13714,
        kSignIn = 13715,
        kCancelSignIn = 13716,
        kSignInGroup = 13717,
    };
    enum Text : std::uint16_t {
        kDefaultEntry = 13701,
        kLoginSucceeded = 13702,
        kLoginFailed = 13703,
        kSignInShowCode = 13704,      // %1 the address, %2 the user code
        kSignInShowComplete = 13705,  // %1 the address that carries the code
        kSignInSucceeded = 13706,
        kSignInCancelled = 13707,
        kSignInExpired = 13708,
        kSignInFailed = 13709,  // %1 the reason
        kSignInWaiting = 13710,
        kSignedIn = 13711,
        kNotSignedIn = 13712,
    };

    explicit CDlgPyloAdvanced(CWnd* parent = nullptr);
    ~CDlgPyloAdvanced() override;
    CDlgPyloAdvanced(const CDlgPyloAdvanced&) = delete;
    CDlgPyloAdvanced& operator=(const CDlgPyloAdvanced&) = delete;

    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    bool OnCommand(int id, int code) override;

    // The manager that signs in and whose sign-in the login test uses; null:
    // no sign-in is offered. It must outlive the dialog.
    PyloManager* manager = nullptr;
    // The longest wait for an approval, in seconds; 0: as long as the code
    // lives.
    std::int64_t signInWaitSeconds = 0;

    // The five values, in and out.
    pylo::Chaine provider;
    pylo::Chaine userName;
    pylo::Chaine password;
    bool useExplicitLogin = false;
    bool keepConnected = false;

private:
    // The installed entry that row stands for, or null (see above).
    const EMapi::MapiManager* EntryOfRow(int row) const;
    void ApplyLoginFieldsRule();
    void ApplySelectionRule();
    // The password field: empty and disabled for a token provider.
    void ApplyPasswordRule();
    void TestLogin();
    // Whether row's entry signs in with tokens.
    bool IsTokenEntry(const EMapi::MapiManager* entry) const;
    void ApplySignInRule();
    void StartSignIn();
    // Runs on the worker thread.
    void RunSignIn(EMapi::MapiManager provider, std::uint64_t run);
    enum class SignInEnd { Succeeded, Cancelled, Expired, Failed };
    void ShowCode(std::uint64_t run, const std::string& address, const std::string& userCode,
                  const std::string& complete);
    void EndSignIn(std::uint64_t run, SignInEnd end, const pylo::Chaine& why);
    // Cancels a sign-in that runs and joins its worker.
    void StopSignIn();
    void SetSignInText(const pylo::Chaine& text);

    CListBox list_;
    EMapi::EMapiSetting mailSoftware_;
    bool defaultEntryShown_ = false;
    // Receives the worker's queued calls; gone with the dialog, and so are
    // the calls still queued.
    std::unique_ptr<QObject> relay_;
    std::thread worker_;
    // The manager of the sign-in that runs, and which run it is: a queued
    // call of an earlier run is ignored.
    PyloManager* signingIn_ = nullptr;
    std::uint64_t signInRun_ = 0;
    std::atomic<bool> cancelled_{false};
};

}  // namespace pylo::ui
