// PyloProperty: the mail settings page of the host's settings sheet
// (template 13709), made by PyloManager::AllocParamPage.
//
// The page edits the manager's polling settings in its controls, and the
// connection settings (provider, use explicit login, user name, password,
// keep connected) as copies that only the advanced dialog (CDlgPyloAdvanced,
// button 13708) changes. Nothing reaches the manager before OnOK, which hands
// everything over (SetCheckInfos, SetLoginInfos, SetProvider); OnCancel, or
// destroying the page, leaves the manager as it was. OnReset (on
// OnInitDialog, on OnCancel, and when Create is called again on a made page)
// fills the controls and the copies from the manager: a kept page shows the
// manager's current values, never cancelled ones. Saving the settings stays
// the host's call (PyloManager::SaveSettings). One thing reaches the manager
// at once: the advanced dialog is given the manager, and an OAuth 2.0
// sign-in made there is sealed into its settings when it succeeds.
//
// Controls: 13703 check on start, 13701 check every, 13702 the minutes
// (digits), 13712 download automatically, 13708 "Avancé". The minutes box
// shows the manager's check time in whole minutes (the seconds dropped)
// while 13701 is checked, and is empty and disabled otherwise; the value
// shown always comes from the manager, not from what the box held before.
// On OnOK an empty box counts as 0 minutes.
//
// The manager must outlive the page.
//
// Threads: the GUI thread only, with a QApplication.
#pragma once

#include "foundation/Chaine.h"
#include "ui/CPropertyPage.h"
#include "ui/PyloUiExport.h"

class PyloManager;

namespace pylo::ui {

class PYLO_UI_EXPORT PyloProperty : public CPropertyPage {
public:
    static constexpr unsigned IDD = 13709;

    enum Control : int {
        kCheckEvery = 13701,
        kMinutes = 13702,
        kCheckOnStart = 13703,
        kAdvanced = 13708,
        kAutoRefresh = 13712,
    };

    explicit PyloProperty(PyloManager* manager);
    ~PyloProperty() override;

    bool OnInitDialog() override;
    void OnReset() override;
    void OnOK() override;
    bool OnCommand(int id, int code) override;

    PyloManager* Manager() const { return manager_; }

private:
    void ApplyMinutesRule();
    void RunAdvanced();

    PyloManager* manager_;
    pylo::Chaine userName_;
    pylo::Chaine password_;
    pylo::Chaine provider_;
    bool useExplicitLogin_ = false;
    bool keepConnected_ = false;
};

}  // namespace pylo::ui
