// CDlgPyloAdvanced: the advanced mail settings, a modal dialog (template
// 13700) opened by the settings page's "Avancé" button.
//
// It lists the mail software of this machine (EMapi::EMapiSetting, read
// afresh when the dialog opens), and edits five values: the provider (the
// chosen software's name, empty for the system's default), whether to log on
// with the named profile, the profile's user name and password, and whether
// to keep the mail session open. The caller sets them before DoModal and
// reads them back after it returned IDOK; on any other end they are as they
// were. The dialog never touches a manager.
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
// Threads: the GUI thread only, with a QApplication.
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "ui/CDialog.h"
#include "ui/CListBox.h"
#include "ui/PyloUiExport.h"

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
    };
    enum Text : std::uint16_t {
        kDefaultEntry = 13701,
        kLoginSucceeded = 13702,
        kLoginFailed = 13703,
    };

    explicit CDlgPyloAdvanced(CWnd* parent = nullptr);

    bool OnInitDialog() override;
    void OnOK() override;
    bool OnCommand(int id, int code) override;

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
    void TestLogin();

    CListBox list_;
    EMapi::EMapiSetting mailSoftware_;
    bool defaultEntryShown_ = false;
};

}  // namespace pylo::ui
