// CWnd: the class library's window object, over one Qt widget.
//
// A CWnd refers to a widget it does not own (Attach, or the constructor);
// the widget's parent, as ever in Qt, owns it. A widget destroyed meanwhile
// leaves the CWnd empty (GetSafeHwnd null), never dangling. The controls of a dialog carry
// their control id (SetControlId) and are reached by it: GetDlgItem returns a
// CWnd for the child of that id, owned and kept by this CWnd, null when there
// is none.
//
// Text, through WindowText (so that Chaine reads and writes it), is the
// widget's own: an edit's contents, a button's, check box's or label's text,
// a group box's title, and a top-level window's title. Text is Windows-1252
// (Text1252.h).
//
// Check states: CheckDlgButton / IsDlgButtonChecked take 0 (unchecked) and 1
// (checked), on check boxes only; other controls read as 0.
//
// Threads: the GUI thread only, as every Qt widget.
#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>

#include "foundation/WindowText.h"
#include "ui/PyloUiExport.h"

namespace pylo::ui {

class PYLO_UI_EXPORT CWnd : public pylo::WindowText {
public:
    static constexpr int SW_HIDE = 0;
    static constexpr int SW_SHOW = 5;

    // The ids of the OK and Cancel buttons, and the results of a modal
    // dialog that ends by them.
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;

    // Notification codes of a control, passed with its id (CDialog::OnCommand).
    static constexpr int BN_CLICKED = 0;     // a button or check box was clicked
    static constexpr int LBN_SELCHANGE = 1;  // the user selected another row

    CWnd() = default;
    explicit CWnd(QWidget* widget) : widget_(widget) {}
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    QWidget* GetSafeHwnd() const { return widget_.data(); }
    void Attach(QWidget* widget);
    QWidget* Detach();

    // The id a dialog's control is reached by; 0 for none.
    static void SetControlId(QWidget* widget, int id);
    static int ControlId(const QWidget* widget);

    int GetWindowTextLength() const override;
    int GetWindowText(char* buffer, int size) const override;
    void SetWindowText(const char* text) override;

    // Returns whether the window was disabled before.
    bool EnableWindow(bool enable = true);
    bool IsWindowEnabled() const;
    // SW_HIDE or SW_SHOW; returns whether the window was visible before.
    // Visible is the window's own flag: shown unless hidden, whatever its
    // parents.
    bool ShowWindow(int command);
    bool IsWindowVisible() const;

    CWnd* GetDlgItem(int id) const;
    void CheckDlgButton(int id, unsigned check);
    unsigned IsDlgButtonChecked(int id) const;

private:
    QPointer<QWidget> widget_;
    mutable std::map<int, std::unique_ptr<CWnd>> items_;
};

}  // namespace pylo::ui
