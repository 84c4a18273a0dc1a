#include "ui/CPropertyPage.h"

namespace pylo::ui {

CPropertyPage::CPropertyPage(unsigned templateId) : CDialog(templateId) {}

CPropertyPage::~CPropertyPage() {
    delete Detach();
}

QWidget* CPropertyPage::Create(QWidget* parent) {
    if (QWidget* page = GetSafeHwnd()) {
        OnReset();
        return page;
    }
    auto* page = new QWidget(parent);
    if (!BuildFromTemplate(page)) {
        delete page;
        return nullptr;
    }
    Attach(page);
    OnInitDialog();
    return page;
}

QString CPropertyPage::Caption() const {
    const QWidget* page = GetSafeHwnd();
    return page == nullptr ? QString() : page->windowTitle();
}

int CPropertyPage::DoModal() {
    return -1;
}

void CPropertyPage::OnOK() {}

void CPropertyPage::OnCancel() {
    OnReset();
}

void CPropertyPage::OnReset() {}

}  // namespace pylo::ui
