#include "ui/Afx.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include "foundation/resources/ResourceChain.h"
#include "ui/CWnd.h"
#include "ui/Text1252.h"

namespace pylo::ui {

namespace {

// Touched on the GUI thread only.
QPointer<QWidget> g_mainWindow;

bool OnGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return qobject_cast<const QApplication*>(application) != nullptr &&
           QThread::currentThread() == application->thread();
}

}  // namespace

int AfxMessageBox(const pylo::Chaine& text, unsigned type) {
    if (!OnGuiThread()) return -1;
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr) owner = QApplication::activeWindow();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if ((type & 0xF0) == MB_ICONEXCLAMATION) icon = QMessageBox::Warning;
    if ((type & 0xF0) == MB_ICONINFORMATION) icon = QMessageBox::Information;
    QMessageBox box(icon, QApplication::applicationDisplayName(), ToQString(text),
                    QMessageBox::Ok, owner);
    box.exec();
    return CWnd::IDOK;
}

QWidget* AfxGetMainWnd() {
    if (!OnGuiThread()) return nullptr;
    if (g_mainWindow != nullptr) return g_mainWindow.data();
    return QApplication::activeWindow();
}

void AfxSetMainWnd(QWidget* window) {
    if (OnGuiThread()) g_mainWindow = window;
}

const pylo::ResourceModule* AfxFindResourceHandle(std::uint16_t name, std::uint16_t type) {
    return pylo::ResourceChain::FindModuleFor(type, name);
}

}  // namespace pylo::ui
