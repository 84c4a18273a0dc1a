#include "ui/CDialog.h"

#include <QApplication>
#include <QDialog>

#include <optional>

#include "foundation/resources/DialogTemplate.h"
#include "ui/Afx.h"
#include "ui/DialogBuilder.h"

namespace pylo::ui {

// The Qt dialog of a running CDialog: its OK and Cancel go through the
// CDialog's handlers, which decide whether it ends.
class CDialog::Window final : public QDialog {
public:
    Window(CDialog* owner, QWidget* parent) : QDialog(parent), owner_(owner) {}

    void accept() override { owner_->OnCommand(IDOK, BN_CLICKED); }
    void reject() override { owner_->OnCommand(IDCANCEL, BN_CLICKED); }
    void End(int result) { QDialog::done(result); }

private:
    CDialog* owner_;
};

CDialog::CDialog(unsigned templateId, CWnd* parent)
    : templateId_(templateId), parent_(parent == nullptr ? nullptr : parent->GetSafeHwnd()) {}

CDialog::~CDialog() = default;

bool CDialog::BuildFromTemplate(QWidget* widget) {
    if (templateId_ > 0xFFFF) return false;
    const std::optional<pylo::DialogTemplate> dialog =
        pylo::DialogTemplate::Load(static_cast<std::uint16_t>(templateId_));
    if (!dialog) return false;
    return DialogBuilder::Build(dialog->Root(), widget,
                                [this](int id, int code) { OnCommand(id, code); });
}

QWidget* CDialog::OwnerWidget() const {
    if (parent_ != nullptr) return parent_.data();
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return AfxGetMainWnd();
}

int CDialog::DoModal() {
    if (running_ || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return -1;
    }
    QPointer<Window> window = new Window(this, OwnerWidget());
    if (!BuildFromTemplate(window)) {
        delete window.data();
        return -1;
    }
    running_ = true;
    endPending_ = false;
    result_ = -1;
    Attach(window);
    OnInitDialog();
    int result = result_;
    if (!endPending_ && window != nullptr) {
        window->setModal(true);
        result = window->exec();
    }
    // EndDialog may have been called from a handler after exec returned
    // (a window destroyed under us); its result is the one that counts.
    if (endPending_) result = result_;
    Detach();
    running_ = false;
    delete window.data();
    return result;
}

void CDialog::EndDialog(int result) {
    if (!running_) return;
    result_ = result;
    endPending_ = true;
    if (auto* window = dynamic_cast<Window*>(GetSafeHwnd())) window->End(result);
}

bool CDialog::OnInitDialog() {
    return true;
}

void CDialog::OnOK() {
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

bool CDialog::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return false;
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

}  // namespace pylo::ui
