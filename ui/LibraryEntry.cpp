// The library's entry. Loading libpylo-ui.so registers its resource table in
// its resource chain (the static Registrar of the generated resource code)
// and installs the manager's window hooks (HostWindowHooks.h): the wait cursor
// and the main window of this library. Unloading removes both: the hooks are
// put back as they were, unless another module replaced them meanwhile.
#include "manager/HostWindowHooks.h"
#include "ui/Afx.h"
#include "ui/CWaitCursor.h"

namespace pylo::ui {

namespace {

void* MainWindowHook() {
    return AfxGetMainWnd();
}

void WaitCursorHook(bool show) {
    CWaitCursor::Show(show);
}

class LibraryEntry {
public:
    LibraryEntry()
        : previousMainWindow_(HostWindowHooks::SetMainWindowHook(&MainWindowHook)),
          previousWaitCursor_(HostWindowHooks::SetWaitCursorHook(&WaitCursorHook)) {}

    ~LibraryEntry() {
        const HostWindowHooks::MainWindowHook mainWindow =
            HostWindowHooks::SetMainWindowHook(previousMainWindow_);
        if (mainWindow != &MainWindowHook) HostWindowHooks::SetMainWindowHook(mainWindow);
        const HostWindowHooks::WaitCursorHook waitCursor =
            HostWindowHooks::SetWaitCursorHook(previousWaitCursor_);
        if (waitCursor != &WaitCursorHook) HostWindowHooks::SetWaitCursorHook(waitCursor);
    }

    LibraryEntry(const LibraryEntry&) = delete;
    LibraryEntry& operator=(const LibraryEntry&) = delete;

private:
    HostWindowHooks::MainWindowHook previousMainWindow_;
    HostWindowHooks::WaitCursorHook previousWaitCursor_;
};

const LibraryEntry g_entry;

}  // namespace

}  // namespace pylo::ui
