#include "ui/CListBox.h"

#include <QSignalBlocker>

#include "ui/Text1252.h"

namespace pylo::ui {

QListWidget* CListBox::List() const {
    return qobject_cast<QListWidget*>(GetSafeHwnd());
}

bool CListBox::SubclassDlgItem(int id, CWnd* parent) {
    CWnd* item = parent == nullptr ? nullptr : parent->GetDlgItem(id);
    auto* list = item == nullptr ? nullptr : qobject_cast<QListWidget*>(item->GetSafeHwnd());
    if (list == nullptr) return false;
    Attach(list);
    return true;
}

void CListBox::ResetContent() {
    if (QListWidget* list = List()) {
        const QSignalBlocker quiet(list);
        list->clear();
    }
}

int CListBox::AddString(const pylo::Chaine& text) {
    QListWidget* list = List();
    if (list == nullptr) return LB_ERR;
    const QSignalBlocker quiet(list);
    list->addItem(ToQString(text));
    return list->count() - 1;
}

int CListBox::GetCount() const {
    const QListWidget* list = List();
    return list == nullptr ? LB_ERR : list->count();
}

int CListBox::GetCurSel() const {
    const QListWidget* list = List();
    if (list == nullptr) return LB_ERR;
    const QList<QListWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? LB_ERR : list->row(selected.front());
}

int CListBox::SetCurSel(int index) {
    QListWidget* list = List();
    if (list == nullptr) return LB_ERR;
    const QSignalBlocker quiet(list);
    if (index < 0 || index >= list->count()) {
        list->clearSelection();
        list->setCurrentRow(-1);
        return index == -1 ? 0 : LB_ERR;
    }
    list->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    return index;
}

int CListBox::GetText(int index, pylo::Chaine& text) const {
    const QListWidget* list = List();
    if (list == nullptr || index < 0 || index >= list->count()) return LB_ERR;
    text = ToChaine(list->item(index)->text());
    return static_cast<int>(text.Length());
}

}  // namespace pylo::ui
