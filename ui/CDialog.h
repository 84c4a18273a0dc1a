// CDialog: a modal dialog made from a dialog template of the resources.
//
// DoModal finds the template by the resource search (AfxFindResourceHandle,
// in the system language of ELoc, else the language-neutral one), builds its
// controls (DialogBuilder.h), calls OnInitDialog, and runs until EndDialog.
// The window exists only while DoModal runs; this object is the window
// object (CWnd) of it meanwhile, and empty before and after.
//
// Commands. Every click on a button or check box of the dialog, and every
// change of a list box's row by the user, reaches OnCommand with the
// control's id and notification code. The base sends IDOK to OnOK and
// IDCANCEL to OnCancel. Enter presses the template's default button; Escape
// and the window's close button are IDCANCEL. A dialog ends only by
// EndDialog: an OnOK or OnCancel that does not call it keeps the dialog open.
//
// Owner. The dialog is modal to its parent; without one, to the active modal
// dialog, else the active window, else the main window (Afx.h), else to
// nothing. With no parent it is centred on that owner, as Qt does.
//
// Threads: the GUI thread only, with a QApplication.
#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/CWnd.h"
#include "ui/PyloUiExport.h"

namespace pylo::ui {

class PYLO_UI_EXPORT CDialog : public CWnd {
public:
    explicit CDialog(unsigned templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    unsigned TemplateId() const { return templateId_; }

    // The result given to EndDialog; -1 when the template cannot be found or
    // is damaged, or when this dialog is already running.
    virtual int DoModal();
    // Ends the running dialog with result (DoModal's return value). Called
    // from OnInitDialog, the dialog ends as soon as it would show.
    void EndDialog(int result);

    // The base: nothing, true.
    virtual bool OnInitDialog();
    // The base ends the dialog with IDOK, or IDCANCEL.
    virtual void OnOK();
    virtual void OnCancel();

    // A control's notification; true when handled. The base handles the
    // clicks of IDOK and IDCANCEL.
    virtual bool OnCommand(int id, int code);

protected:
    // Builds the template into widget, whose controls then notify
    // OnCommand; false when the template cannot be loaded or built.
    bool BuildFromTemplate(QWidget* widget);

    // The widget the dialog is modal to, as described above.
    QWidget* OwnerWidget() const;

private:
    class Window;

    unsigned templateId_;
    QPointer<QWidget> parent_;
    bool running_ = false;
    bool endPending_ = false;
    int result_ = -1;
};

}  // namespace pylo::ui
