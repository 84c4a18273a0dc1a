#include "ui/CDlgPyloAdvanced.h"

#include "foundation/resources/FormatResource.h"
#include "ui/Afx.h"
#include "ui/CWaitCursor.h"

namespace pylo::ui {

CDlgPyloAdvanced::CDlgPyloAdvanced(CWnd* parent) : CDialog(IDD, parent) {}

const EMapi::MapiManager* CDlgPyloAdvanced::EntryOfRow(int row) const {
    const pylo::PTableau<EMapi::MapiManager>& entries = mailSoftware_.Managers();
    if (row < 0) return nullptr;
    if (defaultEntryShown_) {
        if (row == 0) {
            for (std::uint32_t i = 0; i < entries.Size(); ++i) {
                if (entries[i].IsDefault()) return &entries[i];
            }
            return nullptr;
        }
        --row;
    }
    return static_cast<std::uint32_t>(row) < entries.Size()
               ? &entries[static_cast<std::uint32_t>(row)]
               : nullptr;
}

bool CDlgPyloAdvanced::OnInitDialog() {
    const CWaitCursor wait;
    CDialog::OnInitDialog();
    CheckDlgButton(kUseProfile, useExplicitLogin ? 1 : 0);
    ApplyLoginFieldsRule();

    list_.SubclassDlgItem(kList, this);
    mailSoftware_.ReadSettings();
    list_.ResetContent();
    defaultEntryShown_ = false;
    const pylo::Chaine defaultName = mailSoftware_.DefaultManager();
    if (!defaultName.IsEmpty()) {
        pylo::Chaine entry;
        if (!pylo::FormatResource(entry, kDefaultEntry, defaultName)) entry = defaultName;
        list_.AddString(entry);
        defaultEntryShown_ = true;
    }
    const pylo::PTableau<EMapi::MapiManager>& entries = mailSoftware_.Managers();
    for (std::uint32_t i = 0; i < entries.Size(); ++i) list_.AddString(entries[i].Name());

    int selected = 0;
    pylo::Chaine name;
    for (int row = 0; row < list_.GetCount(); ++row) {
        if (list_.GetText(row, name) != CListBox::LB_ERR && name.Equals(provider)) selected = row;
    }
    list_.SetCurSel(selected);

    ApplySelectionRule();
    CheckDlgButton(kKeepConnected, keepConnected ? 1 : 0);
    return true;
}

void CDlgPyloAdvanced::ApplyLoginFieldsRule() {
    const bool useProfile = IsDlgButtonChecked(kUseProfile) != 0;
    CWnd* user = GetDlgItem(kUserName);
    CWnd* secret = GetDlgItem(kPassword);
    const pylo::Chaine empty;
    (useProfile ? userName : empty).WriteWindowText(user);
    (useProfile ? password : empty).WriteWindowText(secret);
    if (user != nullptr) user->EnableWindow(useProfile);
    if (secret != nullptr) secret->EnableWindow(useProfile);
    if (CWnd* test = GetDlgItem(kTryLogin)) test->EnableWindow(true);
}

void CDlgPyloAdvanced::ApplySelectionRule() {
    const CWaitCursor wait;
    const int row = list_.GetCurSel();
    if (row == CListBox::LB_ERR) return;
    CWnd* useProfile = GetDlgItem(kUseProfile);
    CWnd* note = GetDlgItem(kNeedLoginNote);
    const EMapi::MapiManager* entry = EntryOfRow(row);
    if (entry == nullptr) {
        CheckDlgButton(kUseProfile, 0);
        if (useProfile != nullptr) useProfile->EnableWindow(false);
        if (note != nullptr) note->ShowWindow(SW_HIDE);
        ApplyLoginFieldsRule();
        return;
    }
    // A row with software behind it can be logged on to again, also after a
    // row without any disabled the choice.
    if (useProfile != nullptr) useProfile->EnableWindow(true);
    if (note != nullptr) note->ShowWindow(entry->NeedLogin() ? SW_SHOW : SW_HIDE);
}

void CDlgPyloAdvanced::TestLogin() {
    const EMapi::MapiManager* entry = EntryOfRow(list_.GetCurSel());
    if (entry == nullptr) return;
    const pylo::Chaine user(static_cast<const pylo::WindowText*>(GetDlgItem(kUserName)));
    const pylo::Chaine secret(static_cast<const pylo::WindowText*>(GetDlgItem(kPassword)));
    bool ok = false;
    {
        const CWaitCursor wait;
        ok = entry->LoginIsOk(IsDlgButtonChecked(kUseProfile) == 0, user, secret);
    }
    AfxMessageBox(pylo::Chaine(pylo::MakeResourceId(ok ? kLoginSucceeded : kLoginFailed)),
                  MB_OK);
}

bool CDlgPyloAdvanced::OnCommand(int id, int code) {
    if (id == kUseProfile && code == BN_CLICKED) {
        ApplyLoginFieldsRule();
        return true;
    }
    if (id == kList && code == LBN_SELCHANGE) {
        ApplySelectionRule();
        return true;
    }
    if (id == kTryLogin && code == BN_CLICKED) {
        TestLogin();
        return true;
    }
    return CDialog::OnCommand(id, code);
}

void CDlgPyloAdvanced::OnOK() {
    const int row = list_.GetCurSel();
    if (row != CListBox::LB_ERR) {
        const pylo::PTableau<EMapi::MapiManager>& entries = mailSoftware_.Managers();
        if (!defaultEntryShown_) {
            list_.GetText(row, provider);
        } else if (row == 0) {
            provider = pylo::Chaine();
        } else if (static_cast<std::uint32_t>(row - 1) < entries.Size()) {
            provider = entries[static_cast<std::uint32_t>(row - 1)].Name();
        }
    }
    userName.ReadWindowText(GetDlgItem(kUserName));
    password.ReadWindowText(GetDlgItem(kPassword));
    useExplicitLogin = IsDlgButtonChecked(kUseProfile) != 0;
    keepConnected = IsDlgButtonChecked(kKeepConnected) != 0;
    CDialog::OnOK();
}

}  // namespace pylo::ui
