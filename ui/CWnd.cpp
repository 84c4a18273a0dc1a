#include "ui/CWnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cstring>

#include "ui/Text1252.h"

namespace pylo::ui {

namespace {

constexpr const char* kIdProperty = "pyloControlId";

QString TextOf(const QWidget* widget) {
    if (widget == nullptr) return QString();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
    return widget->windowTitle();
}

}  // namespace

CWnd::~CWnd() = default;

void CWnd::Attach(QWidget* widget) {
    items_.clear();
    widget_ = widget;
}

QWidget* CWnd::Detach() {
    items_.clear();
    QWidget* widget = widget_.data();
    widget_ = nullptr;
    return widget;
}

void CWnd::SetControlId(QWidget* widget, int id) {
    if (widget != nullptr) widget->setProperty(kIdProperty, id);
}

int CWnd::ControlId(const QWidget* widget) {
    if (widget == nullptr) return 0;
    const QVariant id = widget->property(kIdProperty);
    return id.isValid() ? id.toInt() : 0;
}

int CWnd::GetWindowTextLength() const {
    return static_cast<int>(To1252(TextOf(widget_.data())).size());
}

int CWnd::GetWindowText(char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    const QByteArray text = To1252(TextOf(widget_.data()));
    const int count = std::min(static_cast<int>(text.size()), size - 1);
    std::memcpy(buffer, text.constData(), static_cast<std::size_t>(count));
    buffer[count] = '\0';
    return count;
}

void CWnd::SetWindowText(const char* text) {
    if (widget_ == nullptr) return;
    const QString value = ToQString(text == nullptr ? "" : text,
                                    text == nullptr ? 0 : static_cast<int>(std::strlen(text)));
    if (auto* edit = qobject_cast<QLineEdit*>(widget_.data())) {
        edit->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget_.data())) {
        button->setText(value);
    } else if (auto* label = qobject_cast<QLabel*>(widget_.data())) {
        label->setText(value);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget_.data())) {
        group->setTitle(value);
    } else {
        widget_->setWindowTitle(value);
    }
}

bool CWnd::EnableWindow(bool enable) {
    if (widget_ == nullptr) return false;
    const bool wasDisabled = !widget_->isEnabled();
    widget_->setEnabled(enable);
    return wasDisabled;
}

bool CWnd::IsWindowEnabled() const {
    return widget_ != nullptr && widget_->isEnabled();
}

bool CWnd::ShowWindow(int command) {
    if (widget_ == nullptr) return false;
    const bool wasVisible = !widget_->isHidden();
    widget_->setHidden(command == SW_HIDE);
    return wasVisible;
}

bool CWnd::IsWindowVisible() const {
    return widget_ != nullptr && !widget_->isHidden();
}

CWnd* CWnd::GetDlgItem(int id) const {
    if (widget_ == nullptr || id == 0) return nullptr;
    auto known = items_.find(id);
    if (known != items_.end() && known->second->GetSafeHwnd() != nullptr) {
        return known->second.get();
    }
    for (QWidget* child : widget_->findChildren<QWidget*>()) {
        if (ControlId(child) == id) {
            auto& item = items_[id];
            item = std::make_unique<CWnd>(child);
            return item.get();
        }
    }
    return nullptr;
}

void CWnd::CheckDlgButton(int id, unsigned check) {
    CWnd* item = GetDlgItem(id);
    if (auto* box = item == nullptr ? nullptr : qobject_cast<QCheckBox*>(item->GetSafeHwnd())) {
        box->setChecked(check != 0);
    }
}

unsigned CWnd::IsDlgButtonChecked(int id) const {
    CWnd* item = GetDlgItem(id);
    const auto* box = item == nullptr ? nullptr : qobject_cast<QCheckBox*>(item->GetSafeHwnd());
    return box != nullptr && box->isChecked() ? 1u : 0u;
}

}  // namespace pylo::ui
