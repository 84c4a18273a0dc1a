// The UI library's entry, seen from a host that loads it at run time: while
// it is loaded its resources are found and the manager's window hooks are
// its own; once unloaded, the hooks are as before.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "manager/HostWindowHooks.h"

namespace {

using FindResource = const void* (*)(std::uint16_t name, std::uint16_t type);

// pylo::ui::AfxFindResourceHandle(unsigned short, unsigned short)
constexpr const char* kFindResource = "_ZN4pylo2ui21AfxFindResourceHandleEtt";

void* HostMainWindow() {
    static int window;
    return &window;
}
void* OtherMainWindow() {
    return nullptr;
}
void HostWaitCursor(bool) {}

HostWindowHooks::MainWindowHook CurrentMainWindowHook() {
    const HostWindowHooks::MainWindowHook hook = HostWindowHooks::SetMainWindowHook(nullptr);
    HostWindowHooks::SetMainWindowHook(hook);
    return hook;
}
HostWindowHooks::WaitCursorHook CurrentWaitCursorHook() {
    const HostWindowHooks::WaitCursorHook hook = HostWindowHooks::SetWaitCursorHook(nullptr);
    HostWindowHooks::SetWaitCursorHook(hook);
    return hook;
}

TEST(LibraryEntry, LoadingRegistersResourcesAndHooksUnloadingTakesThemAway) {
    ASSERT_EQ(CurrentMainWindowHook(), nullptr);
    ASSERT_EQ(CurrentWaitCursorHook(), nullptr);

    void* library = dlopen(PYLO_UI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(CurrentMainWindowHook(), nullptr);
    EXPECT_NE(CurrentWaitCursorHook(), nullptr);
    // Without an application object there is no window and no cursor.
    EXPECT_EQ(HostWindowHooks::MainWindow(), nullptr);
    HostWindowHooks::BeginWaitCursor();
    HostWindowHooks::EndWaitCursor();

    const auto find = reinterpret_cast<FindResource>(dlsym(library, kFindResource));
    ASSERT_NE(find, nullptr) << dlerror();
    for (const std::uint16_t dialog : {13700, 13709}) EXPECT_NE(find(dialog, 5), nullptr) << dialog;
    EXPECT_NE(find(13701 / 16 + 1, 6), nullptr) << "the block of strings 13701 to 13703";
    EXPECT_EQ(find(4242, 5), nullptr);

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(dlopen(PYLO_UI_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "really unloaded";
    EXPECT_EQ(CurrentMainWindowHook(), nullptr);
    EXPECT_EQ(CurrentWaitCursorHook(), nullptr);
}

TEST(LibraryEntry, UnloadingPutsBackTheHostsHooksAndKeepsLaterOnes) {
    HostWindowHooks::SetMainWindowHook(&HostMainWindow);
    HostWindowHooks::SetWaitCursorHook(&HostWaitCursor);
    void* library = dlopen(PYLO_UI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(CurrentMainWindowHook(), &HostMainWindow);
    // A hook installed after the library loaded stays when it unloads.
    HostWindowHooks::SetMainWindowHook(&OtherMainWindow);
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(CurrentMainWindowHook(), &OtherMainWindow);
    EXPECT_EQ(CurrentWaitCursorHook(), &HostWaitCursor) << "put back";
    HostWindowHooks::SetMainWindowHook(nullptr);
    HostWindowHooks::SetWaitCursorHook(nullptr);
}

}  // namespace
