// CPropertyPage: a page of a settings sheet, made from a dialog template.
//
// The host's sheet is any Qt container: it asks the page for its widget
// (Create), shows it, for instance as a tab with Caption() as its title, and
// when the sheet closes calls OnOK (confirmed) or OnCancel (cancelled) on
// every page it created. A page never ends a dialog.
//
// Cancel reaches the page as OnReset: the base OnCancel calls it, and a page
// that overrides OnCancel calls the base. OnReset fills the page again from
// what it edits, so that a sheet kept for a later showing shows no cancelled
// value, nor hands one over with a later OnOK. The base OnOK and OnReset do
// nothing; OnReset must not call OnCancel.
//
// Create makes the widget once, from the template found by the resource
// search, and calls OnInitDialog. Called again while the widget exists (a
// host that adds its kept page to its sheet each time it shows it), it calls
// OnReset and hands the same widget back, still under its first parent. The
// widget belongs to its Qt parent as ever; when the page is destroyed first,
// it destroys its widget (which takes it out of the sheet).
//
// Threads: the GUI thread only, with a QApplication.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/CDialog.h"
#include "ui/PyloUiExport.h"

namespace pylo::ui {

class PYLO_UI_EXPORT CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(unsigned templateId);
    ~CPropertyPage() override;

    // The page's widget, made on the first call with parent, filled again by
    // OnReset on later calls; null when the template cannot be found or is
    // damaged (tried again on the next call).
    QWidget* Create(QWidget* parent = nullptr);
    // The template's title, the text of the page's tab; empty before Create.
    QString Caption() const;

    // A page is not run on its own: -1.
    int DoModal() override;

    void OnOK() override;
    // The base: OnReset.
    void OnCancel() override;
    virtual void OnReset();
};

}  // namespace pylo::ui
