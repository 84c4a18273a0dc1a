#include "ui/DialogBuilder.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSizePolicy>

#include <cstddef>
#include <vector>

#include "ui/CWnd.h"

namespace pylo::ui {

namespace {

using Node = pylo::DialogTemplate::Node;
using Kind = pylo::DialogTemplate::Kind;

QString TextOf(const Node& node) {
    return QString::fromUtf16(node.text.data(), static_cast<qsizetype>(node.text.size()));
}

// Nine digits always fit a signed 32-bit number.
constexpr int kMaxDigits = 9;

bool IsLabelRow(const Node& node) {
    return node.kind == Kind::kRow && node.children.size() >= 2 &&
           node.children.front().kind == Kind::kLabel;
}

class Builder {
public:
    explicit Builder(const DialogBuilder::Notify& notify) : notify_(notify) {}

    // Lays the children of a container out one under the other in column.
    void FillColumn(const std::vector<Node>& children, QBoxLayout* column) {
        for (std::size_t i = 0; i < children.size();) {
            if (!IsLabelRow(children[i])) {
                Add(children[i], column);
                ++i;
                continue;
            }
            auto* grid = new QGridLayout();
            int row = 0;
            for (; i < children.size() && IsLabelRow(children[i]); ++i, ++row) {
                const std::vector<Node>& cells = children[i].children;
                auto* label = static_cast<QLabel*>(MakeControl(cells.front()));
                grid->addWidget(label, row, 0);
                auto* rest = new QHBoxLayout();
                for (std::size_t c = 1; c < cells.size(); ++c) Add(cells[c], rest);
                grid->addLayout(rest, row, 1);
                label->setBuddy(FirstFocusable(rest));
            }
            grid->setColumnStretch(1, 1);
            column->addLayout(grid);
        }
    }

private:
    void Add(const Node& node, QBoxLayout* layout) {
        switch (node.kind) {
            case Kind::kColumn:
            case Kind::kRow: {
                auto* inner = new QBoxLayout(node.kind == Kind::kRow ? QBoxLayout::LeftToRight
                                                                     : QBoxLayout::TopToBottom);
                if (node.kind == Kind::kRow) {
                    FillRow(node.children, inner);
                } else {
                    FillColumn(node.children, inner);
                }
                layout->addLayout(inner);
                return;
            }
            case Kind::kStretch:
                layout->addStretch(1);
                return;
            case Kind::kGroup: {
                auto* group = new QGroupBox(TextOf(node));
                CWnd::SetControlId(group, node.id);
                auto* inner = new QVBoxLayout(group);
                FillColumn(node.children, inner);
                layout->addWidget(group);
                return;
            }
            default:
                layout->addWidget(MakeControl(node));
                return;
        }
    }

    void FillRow(const std::vector<Node>& children, QBoxLayout* row) {
        QLabel* pending = nullptr;  // a label waiting for its control
        for (const Node& child : children) {
            const int before = row->count();
            Add(child, row);
            QWidget* added = row->count() > before ? row->itemAt(before)->widget() : nullptr;
            if (pending != nullptr && added != nullptr && added->focusPolicy() != Qt::NoFocus) {
                pending->setBuddy(added);
                pending = nullptr;
            }
            if (child.kind == Kind::kLabel) pending = static_cast<QLabel*>(added);
        }
    }

    static QWidget* FirstFocusable(QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget = layout->itemAt(i)->widget();
            if (widget != nullptr && widget->focusPolicy() != Qt::NoFocus) return widget;
        }
        return nullptr;
    }

    QWidget* MakeControl(const Node& node) {
        QWidget* control = nullptr;
        const int id = node.id;
        switch (node.kind) {
            case Kind::kLabel:
                control = new QLabel(TextOf(node));
                break;
            case Kind::kStatic: {
                auto* label = new QLabel(TextOf(node));
                QSizePolicy policy = label->sizePolicy();
                policy.setRetainSizeWhenHidden(true);
                label->setSizePolicy(policy);
                control = label;
                break;
            }
            case Kind::kCheckBox: {
                auto* box = new QCheckBox(TextOf(node));
                if (id != 0) {
                    QObject::connect(box, &QCheckBox::clicked, box,
                                     Notifier(id, CWnd::BN_CLICKED));
                }
                control = box;
                break;
            }
            case Kind::kEdit: {
                auto* edit = new QLineEdit(TextOf(node));
                if ((node.flags & pylo::DialogTemplate::kDigits) != 0) {
                    edit->setValidator(new QRegularExpressionValidator(
                        QRegularExpression(QStringLiteral("[0-9]*")), edit));
                    edit->setMaxLength(kMaxDigits);
                    const int digits = edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000"));
                    edit->setFixedWidth(digits + edit->sizeHint().height());
                }
                if ((node.flags & pylo::DialogTemplate::kPassword) != 0) {
                    edit->setEchoMode(QLineEdit::Password);
                }
                control = edit;
                break;
            }
            case Kind::kListBox: {
                auto* list = new QListWidget();
                list->setSelectionMode(QAbstractItemView::SingleSelection);
                if (id != 0) {
                    QObject::connect(list, &QListWidget::itemSelectionChanged, list,
                                     Notifier(id, CWnd::LBN_SELCHANGE));
                }
                control = list;
                break;
            }
            case Kind::kButton:
            case Kind::kOk:
            case Kind::kCancel: {
                auto* button = new QPushButton(TextOf(node));
                button->setDefault((node.flags & pylo::DialogTemplate::kDefault) != 0);
                if (id != 0) {
                    QObject::connect(button, &QPushButton::clicked, button,
                                     Notifier(id, CWnd::BN_CLICKED));
                }
                control = button;
                break;
            }
            default:  // containers and stretch never reach here
                control = new QWidget();
                break;
        }
        CWnd::SetControlId(control, id);
        return control;
    }

    // What a control calls when it notifies. It runs long after Build
    // returned, so it holds a copy of the notifier, not this builder.
    std::function<void()> Notifier(int id, int code) const {
        return [notify = notify_, id, code] {
            if (notify) notify(id, code);
        };
    }

    DialogBuilder::Notify notify_;
};

}  // namespace

bool DialogBuilder::Build(const pylo::DialogTemplate::Node& root, QWidget* widget,
                          const Notify& notify) {
    if (widget == nullptr || widget->layout() != nullptr || root.kind != Kind::kDialog) {
        return false;
    }
    widget->setWindowTitle(TextOf(root));
    auto* column = new QVBoxLayout(widget);
    Builder(notify).FillColumn(root.children, column);
    return true;
}

}  // namespace pylo::ui
