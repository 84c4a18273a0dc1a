// HostWindowHooks: how the manager reaches the host's user interface without
// depending on it. A UI module installs the hooks when it loads; while none is
// installed the manager behaves as a program without windows.
//
// MainWindow() answers the handle of the main window of the calling thread's
// UI application object: the window that parents the mail software's dialogs.
// It is null when no hook is installed (no UI module, so no application
// object) or when the hook answers null (an application object without a main
// window). The manager asks at every opening of its mail session, from the
// thread that opens it.
//
// BeginWaitCursor and EndWaitCursor show and hide the wait cursor of the
// calling thread's UI application object, around work that blocks that
// thread (the manager's mailbox scan). They do nothing when no hook is
// installed. Every BeginWaitCursor is followed by one EndWaitCursor.
//
// Threads: the Set functions and the callers may be used from any thread
// (one atomic value per hook); a hook itself runs on the thread that asks.
// No operation fails.
#pragma once

#include "message/PyloExport.h"

class PYLO_EXPORT HostWindowHooks {
public:
    // The main window handle of the calling thread's application object, or
    // null when it has none.
    using MainWindowHook = void* (*)();

    // Shows (show true) or hides (false) the calling thread's wait cursor.
    using WaitCursorHook = void (*)(bool show);

    // Installs hook (null: none) and returns the one it replaces.
    static MainWindowHook SetMainWindowHook(MainWindowHook hook);
    // The hook's answer; null when no hook is installed.
    static void* MainWindow();

    // Installs hook (null: none) and returns the one it replaces.
    static WaitCursorHook SetWaitCursorHook(WaitCursorHook hook);
    // The hook with true; nothing when no hook is installed.
    static void BeginWaitCursor();
    // The hook with false; nothing when no hook is installed.
    static void EndWaitCursor();
};
