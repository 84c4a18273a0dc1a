#include "ui/CDlgPyloAdvanced.h"

#include <QLabel>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "foundation/resources/FormatResource.h"
#include "manager/PyloManager.h"
#include "ui/Afx.h"
#include "ui/CWaitCursor.h"

namespace pylo::ui {

namespace {

// The wait when the server says nothing of how long its code lives.
constexpr std::int64_t kDefaultCodeSeconds = 600;

pylo::Chaine Resource(std::uint16_t id) {
    return pylo::Chaine(pylo::MakeResourceId(id));
}

}  // namespace

CDlgPyloAdvanced::CDlgPyloAdvanced(CWnd* parent)
    : CDialog(IDD, parent), relay_(std::make_unique<QObject>()) {}

CDlgPyloAdvanced::~CDlgPyloAdvanced() {
    StopSignIn();
}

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

    if (auto* text = qobject_cast<QLabel*>(GetDlgItem(kSignInText) != nullptr
                                               ? GetDlgItem(kSignInText)->GetSafeHwnd()
                                               : nullptr)) {
        // Addresses and codes come from the server: shown as they are, never
        // read as markup, and copied by the user.
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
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
    ApplyPasswordRule();
    if (CWnd* test = GetDlgItem(kTryLogin)) test->EnableWindow(!worker_.joinable());
}

void CDlgPyloAdvanced::ApplyPasswordRule() {
    CWnd* secret = GetDlgItem(kPassword);
    if (secret == nullptr) return;
    const bool useProfile = IsDlgButtonChecked(kUseProfile) != 0;
    const bool tokens = IsTokenEntry(EntryOfRow(list_.GetCurSel()));
    if (tokens) {
        pylo::Chaine().WriteWindowText(secret);
    } else if (useProfile && !secret->IsWindowEnabled()) {
        // Emptied for a token provider chosen before: the password given.
        password.WriteWindowText(secret);
    }
    secret->EnableWindow(useProfile && !tokens);
}

void CDlgPyloAdvanced::ApplySelectionRule() {
    const CWaitCursor wait;
    const int row = list_.GetCurSel();
    if (row == CListBox::LB_ERR) return;
    CWnd* useProfile = GetDlgItem(kUseProfile);
    CWnd* note = GetDlgItem(kNeedLoginNote);
    const EMapi::MapiManager* entry = EntryOfRow(row);
    ApplySignInRule();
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
    // The password field follows the provider: a token provider takes none.
    ApplyPasswordRule();
}

bool CDlgPyloAdvanced::IsTokenEntry(const EMapi::MapiManager* entry) const {
    return entry != nullptr && entry->AuthMode() == EMapi::MapiManager::Auth::OAuth2;
}

void CDlgPyloAdvanced::SetSignInText(const pylo::Chaine& text) {
    text.WriteWindowText(GetDlgItem(kSignInText));
}

void CDlgPyloAdvanced::ApplySignInRule() {
    const EMapi::MapiManager* entry = EntryOfRow(list_.GetCurSel());
    const bool offered = manager != nullptr && IsTokenEntry(entry);
    if (CWnd* group = GetDlgItem(kSignInGroup)) group->ShowWindow(offered ? SW_SHOW : SW_HIDE);
    const bool waiting = worker_.joinable();
    if (CWnd* start = GetDlgItem(kSignIn)) start->EnableWindow(offered && !waiting);
    if (CWnd* cancel = GetDlgItem(kCancelSignIn)) cancel->EnableWindow(waiting);
    if (CWnd* listBox = GetDlgItem(kList)) listBox->EnableWindow(!waiting);
    if (CWnd* test = GetDlgItem(kTryLogin)) test->EnableWindow(!waiting);
    if (offered && !waiting) {
        SetSignInText(Resource(manager->OAuthSignedIn() ? kSignedIn : kNotSignedIn));
    }
}

void CDlgPyloAdvanced::StartSignIn() {
    const EMapi::MapiManager* entry = EntryOfRow(list_.GetCurSel());
    if (manager == nullptr || !IsTokenEntry(entry) || worker_.joinable()) return;
    cancelled_ = false;
    signingIn_ = manager;
    ++signInRun_;
    SetSignInText(Resource(kSignInWaiting));
    worker_ = std::thread(&CDlgPyloAdvanced::RunSignIn, this, *entry, signInRun_);
    ApplySignInRule();
}

void CDlgPyloAdvanced::RunSignIn(EMapi::MapiManager provider, std::uint64_t run) {
    QObject* relay = relay_.get();
    EMapi::OAuthSignIn::DeviceCode code;
    pylo::Chaine why;
    SignInEnd end = SignInEnd::Failed;
    // A cancel while the code is asked for is not seen by the sign-in (a
    // start clears it), hence the dialog's own flag.
    if (signingIn_->StartOAuthSignIn(provider, code, why) && !cancelled_) {
        QMetaObject::invokeMethod(
            relay,
            [this, run, address = code.verificationUri, userCode = code.userCode,
             complete = code.verificationUriComplete] {
                ShowCode(run, address, userCode, complete);
            },
            Qt::QueuedConnection);
        std::int64_t seconds = code.expiresIn > 0 ? code.expiresIn : kDefaultCodeSeconds;
        if (signInWaitSeconds > 0) seconds = std::min(seconds, signInWaitSeconds);
        const auto started = std::chrono::steady_clock::now();
        if (signingIn_->FinishOAuthSignIn(provider, seconds, why)) {
            end = SignInEnd::Succeeded;
        } else if (!cancelled_ &&
                   (std::chrono::steady_clock::now() - started >= std::chrono::seconds(seconds) ||
                    std::string_view(static_cast<const char*>(why)).find("ran out") !=
                        std::string_view::npos)) {
            end = SignInEnd::Expired;
        }
    }
    if (cancelled_ && end != SignInEnd::Succeeded) end = SignInEnd::Cancelled;
    QMetaObject::invokeMethod(
        relay, [this, run, end, why] { EndSignIn(run, end, why); }, Qt::QueuedConnection);
}

void CDlgPyloAdvanced::ShowCode(std::uint64_t run, const std::string& address,
                                const std::string& userCode, const std::string& complete) {
    if (run != signInRun_ || !worker_.joinable() || cancelled_) return;
    pylo::Chaine text;
    if (!pylo::FormatResource(text, kSignInShowCode, address.c_str(), userCode.c_str())) {
        text = pylo::Chaine((address + "\n" + userCode).c_str());
    }
    pylo::Chaine direct;
    if (!complete.empty() && pylo::FormatResource(direct, kSignInShowComplete, complete.c_str())) {
        text += "\n";
        text += direct;
    }
    SetSignInText(text);
}

void CDlgPyloAdvanced::EndSignIn(std::uint64_t run, SignInEnd end, const pylo::Chaine& why) {
    // Already ended by StopSignIn, when the dialog closed (and maybe opened
    // again since, with a sign-in of its own).
    if (run != signInRun_ || !worker_.joinable()) return;
    worker_.join();
    pylo::Chaine text;
    switch (end) {
        case SignInEnd::Succeeded:
            text = Resource(kSignInSucceeded);
            break;
        case SignInEnd::Cancelled:
            text = Resource(kSignInCancelled);
            break;
        case SignInEnd::Expired:
            text = Resource(kSignInExpired);
            break;
        case SignInEnd::Failed:
            if (!pylo::FormatResource(text, kSignInFailed, why)) text = why;
            break;
    }
    ApplySignInRule();
    SetSignInText(text);
}

void CDlgPyloAdvanced::StopSignIn() {
    if (!worker_.joinable()) return;
    cancelled_ = true;
    signingIn_->CancelOAuthSignIn();
    worker_.join();
    ++signInRun_;
}

void CDlgPyloAdvanced::TestLogin() {
    const EMapi::MapiManager* entry = EntryOfRow(list_.GetCurSel());
    if (entry == nullptr) return;
    const pylo::Chaine user(static_cast<const pylo::WindowText*>(GetDlgItem(kUserName)));
    const pylo::Chaine secret(static_cast<const pylo::WindowText*>(GetDlgItem(kPassword)));
    bool ok = false;
    {
        const CWaitCursor wait;
        ok = entry->LoginIsOk(IsDlgButtonChecked(kUseProfile) == 0, user, secret, nullptr,
                              manager != nullptr ? manager->OAuthSignIn() : nullptr);
    }
    AfxMessageBox(pylo::Chaine(pylo::MakeResourceId(ok ? kLoginSucceeded : kLoginFailed)), MB_OK);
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
    if (id == kSignIn && code == BN_CLICKED) {
        StartSignIn();
        return true;
    }
    if (id == kCancelSignIn && code == BN_CLICKED) {
        if (worker_.joinable()) {
            cancelled_ = true;
            signingIn_->CancelOAuthSignIn();
        }
        return true;
    }
    return CDialog::OnCommand(id, code);
}

void CDlgPyloAdvanced::OnCancel() {
    StopSignIn();
    CDialog::OnCancel();
}

void CDlgPyloAdvanced::OnOK() {
    StopSignIn();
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
