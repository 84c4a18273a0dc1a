// SettingsSheet: a host's settings sheet, as small as a host would write it.
//
// A dialog with one tab per property page and OK and Cancel buttons. Exec
// runs it modally; OK calls OnOK of every page and Cancel (or Escape, or the
// window's close button) OnCancel, then the sheet closes. It may be run
// again with its pages kept: they show what their OnCancel put back. The
// sheet does not own its pages: the host gives them back
// (PyloManager::FreeParamPage) after the sheet is gone, or before, which
// takes their tab away.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>
#include <QTabWidget>

#include <vector>

#include "ui/CPropertyPage.h"

namespace pylo::tools {

class SettingsSheet : public QDialog {
public:
    explicit SettingsSheet(const QString& title, QWidget* parent = nullptr);

    // Adds page as the last tab; false when its widget cannot be made.
    bool AddPage(pylo::ui::CPropertyPage* page);

    QTabWidget* Tabs() const { return tabs_; }
    QDialogButtonBox* Buttons() const { return buttons_; }

    void accept() override;
    void reject() override;

private:
    QTabWidget* tabs_;
    QDialogButtonBox* buttons_;
    // A page destroyed meanwhile took its widget along: a null widget says
    // the page is gone, without touching it.
    struct Page {
        pylo::ui::CPropertyPage* page;
        QPointer<QWidget> widget;
    };
    std::vector<Page> pages_;
};

}  // namespace pylo::tools
