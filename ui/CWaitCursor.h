// CWaitCursor: the wait cursor for as long as the object lives.
//
// Shows the wait cursor over the application's windows (Qt's override
// cursor, so that nested ones add up) and restores the previous cursor when
// destroyed. Without a QGuiApplication, or off its thread, it does nothing.
#pragma once

#include "ui/PyloUiExport.h"

namespace pylo::ui {

class PYLO_UI_EXPORT CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

    // Shows or hides the wait cursor, as the object does; each true is
    // followed by one false on the same thread.
    static void Show(bool show);

private:
    bool shown_;
};

}  // namespace pylo::ui
