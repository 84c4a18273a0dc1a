#include "manager/HostWindowHooks.h"

#include <atomic>

namespace {

std::atomic<HostWindowHooks::MainWindowHook> mainWindowHook{nullptr};

}  // namespace

HostWindowHooks::MainWindowHook HostWindowHooks::SetMainWindowHook(MainWindowHook hook) {
    return mainWindowHook.exchange(hook);
}

void* HostWindowHooks::MainWindow() {
    const MainWindowHook hook = mainWindowHook.load();
    return hook == nullptr ? nullptr : hook();
}
