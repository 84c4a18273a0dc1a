#include "tools/settings/SettingsSheet.h"

#include <QVBoxLayout>

namespace pylo::tools {

SettingsSheet::SettingsSheet(const QString& title, QWidget* parent)
    : QDialog(parent),
      tabs_(new QTabWidget(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsSheet::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &SettingsSheet::reject);
}

bool SettingsSheet::AddPage(pylo::ui::CPropertyPage* page) {
    QWidget* widget = page == nullptr ? nullptr : page->Create(tabs_);
    if (widget == nullptr) return false;
    tabs_->addTab(widget, page->Caption());
    pages_.push_back(Page{page, widget});
    return true;
}

void SettingsSheet::accept() {
    for (const Page& entry : pages_) {
        if (entry.widget != nullptr) entry.page->OnOK();
    }
    QDialog::accept();
}

void SettingsSheet::reject() {
    for (const Page& entry : pages_) {
        if (entry.widget != nullptr) entry.page->OnCancel();
    }
    QDialog::reject();
}

}  // namespace pylo::tools
