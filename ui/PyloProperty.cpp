/*
 * Moves mail settings between the manager and a settings page, and makes and frees that page for
 * the host. OnReset loads controls and member copies, RunAdvanced lends the copies to a modal
 * dialog, and OnOK writes both back. The minutes box carries the on/off state of periodic
 * checking: ApplyMinutesRule empties it when the option is off, and OnOK reads empty as zero
 * seconds.
 */
#include "ui/PyloProperty.h"

#include "foundation/Numbers.h"
#include "manager/PyloManager.h"
#include "ui/CDlgPyloAdvanced.h"

namespace pylo::ui {

PyloProperty::PyloProperty(PyloManager* manager) : CPropertyPage(IDD), manager_(manager) {}

PyloProperty::~PyloProperty() = default;

bool PyloProperty::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    OnReset();
    return true;
}

void PyloProperty::ApplyMinutesRule() {
    CWnd* minutes = GetDlgItem(kMinutes);
    if (minutes == nullptr) return;
    if (IsDlgButtonChecked(kCheckEvery) != 0) {
        // The check time is at most 4294967295 s: its minutes always fit.
        pylo::Chaine text;
        // Integer division drops the remainder: 150 s shows as 2. Ticking the option while the
        // manager's time is 0 shows 0.
        pylo::FromLong(text, static_cast<std::int32_t>(manager_->CheckTime() / 60));
        text.WriteWindowText(minutes);
        minutes->EnableWindow(true);
    } else {
        pylo::Chaine().WriteWindowText(minutes);
        minutes->EnableWindow(false);
    }
}

void PyloProperty::OnReset() {
    CheckDlgButton(kCheckOnStart, manager_->CheckOnStart() ? 1 : 0);
    CheckDlgButton(kCheckEvery, manager_->CheckTime() != 0 ? 1 : 0);
    // Must follow the line that sets kCheckEvery, because the rule reads that box's state.
    ApplyMinutesRule();
    CheckDlgButton(kAutoRefresh, manager_->AutoRefresh() ? 1 : 0);
    useExplicitLogin_ = manager_->UseExplicitLogin();
    keepConnected_ = manager_->KeepConnected();
    userName_ = manager_->UserName();
    password_ = manager_->Password();
    provider_ = manager_->Provider();
    CPropertyPage::OnReset();
}

void PyloProperty::OnOK() {
    const pylo::Chaine text(static_cast<const pylo::WindowText*>(GetDlgItem(kMinutes)));
    // The box takes nine digits at most, so ToLong never wraps; a time past
    // what the store holds is capped by SetCheckInfos.
    const std::int32_t minutes = text.IsEmpty() ? 0 : pylo::ToLong(text);
    // Zero or negative minutes give 0, and 5 gives 300. Nine digits can reach 59999999940, so the
    // product needs a 64-bit unsigned long.
    const unsigned long seconds = minutes > 0 ? static_cast<unsigned long>(minutes) * 60UL : 0UL;
    manager_->SetCheckInfos(IsDlgButtonChecked(kCheckOnStart) != 0,
                            IsDlgButtonChecked(kAutoRefresh) != 0, seconds);
    manager_->SetLoginInfos(keepConnected_, useExplicitLogin_, userName_, password_);
    manager_->SetProvider(provider_);
    CPropertyPage::OnOK();
}

void PyloProperty::RunAdvanced() {
    CDlgPyloAdvanced dialog;
    dialog.manager = manager_;
    dialog.useExplicitLogin = useExplicitLogin_;
    dialog.keepConnected = keepConnected_;
    dialog.userName = userName_;
    dialog.password = password_;
    dialog.provider = provider_;
    // Any result but IDOK leaves the page's copies unchanged.
    if (dialog.DoModal() != IDOK) return;
    useExplicitLogin_ = dialog.useExplicitLogin;
    keepConnected_ = dialog.keepConnected;
    userName_ = dialog.userName;
    password_ = dialog.password;
    provider_ = dialog.provider;
}

bool PyloProperty::OnCommand(int id, int code) {
    if (code == BN_CLICKED && id == kCheckEvery) {
        ApplyMinutesRule();
        return true;
    }
    if (code == BN_CLICKED && id == kCheckOnStart) return true;  // read in OnOK
    if (code == BN_CLICKED && id == kAdvanced) {
        RunAdvanced();
        return true;
    }
    return CPropertyPage::OnCommand(id, code);
}

}  // namespace pylo::ui

pylo::ui::CPropertyPage* PyloManager::AllocParamPage() {
    // The caller owns the page and hands it back through FreeParamPage.
    return new pylo::ui::PyloProperty(this);
}

// Deletes only a PyloProperty. A page of another type is left alone and still gives true; null
// gives false.
bool PyloManager::FreeParamPage(pylo::ui::CPropertyPage* page) {
    if (page == nullptr) return false;
    if (auto* mine = dynamic_cast<pylo::ui::PyloProperty*>(page)) delete mine;
    return true;
}
