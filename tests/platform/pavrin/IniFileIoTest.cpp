// Reading a file whole when fstat does not tell its size: the files of /proc
// say 0 bytes and hold more, like a file that grows after it was opened. The
// reader must keep reading up to the limit, and refuse past it.
#include "platform/pavrin/IniFileIo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pylo::ini::ReadStatus;
using pylo::ini::ReadWholeFile;

struct ReadCase {
    const char* name;
    std::size_t limit;
    ReadStatus expected;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadWholeFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadWholeFileTest, ReadsWhatIsThereNotWhatFstatSays) {
    std::string out = "left over";
    ASSERT_EQ(ReadWholeFile("/proc/self/status", GetParam().limit, out), GetParam().expected);
    if (GetParam().expected == ReadStatus::kRead) {
        // Its first and its last line: the whole file, not a first block.
        EXPECT_EQ(out.rfind("Name:", 0), 0u) << out;
        EXPECT_NE(out.find("\nnonvoluntary_ctxt_switches:"), std::string::npos) << out;
        EXPECT_EQ(out.back(), '\n');
    } else {
        EXPECT_TRUE(out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ReadWholeFileTest,
                         ::testing::Values(ReadCase{"Roomy", 1u << 20, ReadStatus::kRead},
                                           ReadCase{"TooSmall", 64, ReadStatus::kFailed},
                                           ReadCase{"NoRoom", 0, ReadStatus::kFailed}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
