#include "ui/CWaitCursor.h"

#include <QCursor>
#include <QGuiApplication>
#include <QThread>

namespace pylo::ui {

namespace {

bool OnGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return qobject_cast<const QGuiApplication*>(application) != nullptr &&
           QThread::currentThread() == application->thread();
}

}  // namespace

void CWaitCursor::Show(bool show) {
    if (!OnGuiThread()) return;
    if (show) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        QGuiApplication::restoreOverrideCursor();
    }
}

CWaitCursor::CWaitCursor() : shown_(OnGuiThread()) {
    if (shown_) Show(true);
}

CWaitCursor::~CWaitCursor() {
    if (shown_) Show(false);
}

}  // namespace pylo::ui
