// The class library's global functions: the message box, the main window of
// the current thread, and the resource search.
//
// Threads: AfxMessageBox and the main window, the GUI thread only (the main
// window is null on any other thread); AfxFindResourceHandle, any thread.
#pragma once

#include <QWidget>

#include <cstdint>

#include "foundation/Chaine.h"
#include "foundation/ResourceModule.h"
#include "ui/PyloUiExport.h"

namespace pylo::ui {

// Message box types: the OK button alone, and the icon beside the text.
constexpr unsigned MB_OK = 0x00;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;

// Shows text (Windows-1252) in a modal message box with an OK button, over
// the active window, titled with the application's name; returns IDOK once
// the user closed it. -1, with nothing shown, without a QApplication.
PYLO_UI_EXPORT int AfxMessageBox(const pylo::Chaine& text, unsigned type = MB_OK);

// The main window of the current thread: the one the host set, else its
// active window; null off the GUI thread or without a QApplication.
PYLO_UI_EXPORT QWidget* AfxGetMainWnd();
// Sets the window AfxGetMainWnd answers (null: none); from the GUI thread.
PYLO_UI_EXPORT void AfxSetMainWnd(QWidget* window);

// The resource search: the most recently registered module of this library's
// resource chain that holds the resource (type ResourceModule::kDialog or
// kStringTable, name the dialog id or the string's block), or null. The
// library's own table is registered while the library is loaded.
PYLO_UI_EXPORT const pylo::ResourceModule* AfxFindResourceHandle(std::uint16_t name,
                                                                  std::uint16_t type);

}  // namespace pylo::ui
