// CListBox: the window object of a list box control (a QListWidget).
//
// Rows are Windows-1252 text (Text1252.h), kept in the order added. At most
// one row is selected. Changing the selection through this class (SetCurSel,
// ResetContent) notifies nothing, as only a choice of the user does
// (LBN_SELCHANGE, CDialog::OnCommand).
//
// Calls on a CListBox that is attached to no list box fail with LB_ERR, or
// do nothing.
//
// Threads: the GUI thread only.
#pragma once

#include <QListWidget>

#include "foundation/Chaine.h"
#include "ui/CWnd.h"
#include "ui/PyloUiExport.h"

namespace pylo::ui {

class PYLO_UI_EXPORT CListBox : public CWnd {
public:
    static constexpr int LB_ERR = -1;

    // Attaches to the list box of that id in parent; false when there is none.
    bool SubclassDlgItem(int id, CWnd* parent);

    void ResetContent();
    // Adds text as the last row: its index, or LB_ERR.
    int AddString(const pylo::Chaine& text);
    int GetCount() const;
    // The selected row, or LB_ERR when none is.
    int GetCurSel() const;
    // Selects row index, or nothing for -1; LB_ERR when index is another
    // row that does not exist (the selection is then cleared).
    int SetCurSel(int index);
    // The text of row index into text: its length, or LB_ERR (text
    // unchanged) when there is no such row.
    int GetText(int index, pylo::Chaine& text) const;

private:
    QListWidget* List() const;
};

}  // namespace pylo::ui
