// This program carries its own copy of the foundation and loads a module that
// carries another: the two copies must share the one pool and dictionary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestModuleApi.h"
#include "foundation/Chaine.h"
#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "foundation/process/BlockStorage.h"
#include "foundation/process/Leftovers.h"
#include "foundation/process/ProcessStorage.h"
#include "tests/support/EndedRun.h"

namespace pylo {
namespace {

std::uint32_t References(const char* name) {
    ProcessStorage::Handle* storage = ProcessStorage::Open();
    std::uint32_t refs = 0;
    if (ProcessStorage::Lock(storage)) {
        refs = ProcessStorage::References(storage, name);
        ProcessStorage::Unlock(storage);
    }
    ProcessStorage::Close(storage);
    return refs;
}

TEST(CrossModuleTest, HostAndModuleShareOnePoolAndOneDictionary) {
    BlockStorage& pool = BlockStorage::Current();
    ASSERT_EQ(References("BlockStorage V2"), 1u);

    TestModule module;
    ASSERT_TRUE(module.Load(PYLO_TEST_MODULE_A)) << dlerror();
    EXPECT_EQ(module.pool(), &pool);
    EXPECT_EQ(References("BlockStorage V2"), 2u);
    EXPECT_EQ(module.references("blockstorage v2"), 2u);

    // A string built by the module and released here goes back to the pool.
    const std::uint32_t free = pool.FreeSlots();
    alignas(Chaine) unsigned char memory[sizeof(Chaine)];
    module.make(memory, "built in the module");
    auto* fromModule = reinterpret_cast<Chaine*>(memory);
    EXPECT_TRUE(*fromModule == "built in the module");
    EXPECT_EQ(pool.FreeSlots(), free - 1);
    EXPECT_EQ(module.freeSlots(), free - 1);
    fromModule->~Chaine();
    EXPECT_EQ(pool.FreeSlots(), free);

    // ... and one built here, released by the module.
    new (memory) Chaine(Chaine("built in the host") + "");
    EXPECT_EQ(pool.FreeSlots(), free - 1);
    module.release(memory);
    EXPECT_EQ(pool.FreeSlots(), free);

    // What the host publishes in the process dictionary, the module reads.
    GlobalDico::Process().Set("App.ShortName", "HOSTAPP");
    module.dicoGet(memory, "APP.SHORTNAME");
    EXPECT_TRUE(*reinterpret_cast<Chaine*>(memory) == "HOSTAPP");
    reinterpret_cast<Chaine*>(memory)->~Chaine();
    module.appShortName(memory);
    EXPECT_TRUE(*reinterpret_cast<Chaine*>(memory) == "HOSTAPP");
    reinterpret_cast<Chaine*>(memory)->~Chaine();
    EXPECT_EQ(References("ProcessDico"), 2u);

    // Unloading the module leaves the pool to the host.
    ASSERT_TRUE(module.Unload());
    EXPECT_EQ(References("BlockStorage V2"), 1u);
    EXPECT_EQ(References("ProcessDico"), 1u);
    EXPECT_EQ(&BlockStorage::Current(), &pool);
    const Chaine after = Chaine("still ") + "working";
    EXPECT_TRUE(after == "still working");
    EXPECT_TRUE(GlobalDico::Process().Get("App.ShortName") == "HOSTAPP");
}

// The temporary directory is swept once per process, whichever module asks
// first: an ended run's file that turns up after the host swept stays when
// the module's own copy of the foundation asks again (each copy used to
// sweep once by itself).
TEST(CrossModuleTest, TheTemporaryDirectoryIsSweptOncePerProcess) {
    std::string dir = ::testing::TempDir() + "sweep-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
    ASSERT_TRUE(TempDirectory() == (dir + "/").c_str());
    const std::string leftover = dir + "/PYL" + testing_support::EndedRunTag() + "0000002A.TMP";
    std::ofstream(leftover) << "x";
    SweepTemporaryDirectoryOnce();
    EXPECT_FALSE(std::filesystem::exists(leftover)) << "the host's sweep";

    std::ofstream(leftover) << "x";
    TestModule module;
    ASSERT_TRUE(module.Load(PYLO_TEST_MODULE_A)) << dlerror();
    module.sweepTemporaryDirectory();
    EXPECT_TRUE(std::filesystem::exists(leftover)) << "swept again by the module";
    ASSERT_TRUE(module.Unload());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pylo
