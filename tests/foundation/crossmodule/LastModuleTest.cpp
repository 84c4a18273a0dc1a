// This program carries no foundation of its own: it loads two modules that
// each carry one, and unloads them one after the other. The first to unload
// leaves the pool to the other; the last destroys it and the process storage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "TestModuleApi.h"

namespace {

bool Mapped(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<unsigned long>(address);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && a >= from && a < to) return true;
    }
    return false;
}

bool StorageExists() {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/PStor%X", static_cast<unsigned>(getpid()));
    return access(name, F_OK) == 0;
}

TEST(LastModuleTest, TheLastModuleToUnloadDestroysThePool) {
    TestModule a, b;
    ASSERT_TRUE(a.Load(PYLO_TEST_MODULE_A)) << dlerror();
    ASSERT_TRUE(b.Load(PYLO_TEST_MODULE_B)) << dlerror();
    ASSERT_NE(a.handle, b.handle);
    void* pool = a.pool();
    EXPECT_EQ(b.pool(), pool);
    EXPECT_EQ(b.references("BlockStorage V2"), 2u);
    EXPECT_TRUE(StorageExists());

    ASSERT_TRUE(a.Unload());
    EXPECT_EQ(b.references("BlockStorage V2"), 1u);
    EXPECT_EQ(b.pool(), pool);
    EXPECT_TRUE(Mapped(pool));

    ASSERT_TRUE(b.Unload());
    EXPECT_FALSE(Mapped(pool));  // the pool was given back to the system
    EXPECT_FALSE(StorageExists());
}

}  // namespace
