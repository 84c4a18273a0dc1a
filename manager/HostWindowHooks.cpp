#include "manager/HostWindowHooks.h"

#include <atomic>

namespace {

std::atomic<HostWindowHooks::MainWindowHook> mainWindowHook{nullptr};
std::atomic<HostWindowHooks::WaitCursorHook> waitCursorHook{nullptr};

void ShowWaitCursor(bool show) {
    const HostWindowHooks::WaitCursorHook hook = waitCursorHook.load();
    if (hook != nullptr) hook(show);
}

}  // namespace

HostWindowHooks::MainWindowHook HostWindowHooks::SetMainWindowHook(MainWindowHook hook) {
    return mainWindowHook.exchange(hook);
}

void* HostWindowHooks::MainWindow() {
    const MainWindowHook hook = mainWindowHook.load();
    return hook == nullptr ? nullptr : hook();
}

HostWindowHooks::WaitCursorHook HostWindowHooks::SetWaitCursorHook(WaitCursorHook hook) {
    return waitCursorHook.exchange(hook);
}

void HostWindowHooks::BeginWaitCursor() {
    ShowWaitCursor(true);
}

void HostWindowHooks::EndWaitCursor() {
    ShowWaitCursor(false);
}
