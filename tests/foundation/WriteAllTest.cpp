#include "foundation/WriteAll.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace pylo {
namespace {

// A pipe takes at most its capacity per write: a megabyte arrives whole only
// when short writes are continued where they stopped.
TEST(WriteAllTest, ContinuesShortWritesUntilEveryByteIsOut) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(WriteAll(ends[1], bytes));
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

TEST(WriteAllTest, ReportsAFailedWriteWithItsErrno) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    errno = 0;
    EXPECT_FALSE(WriteAll(ends[1], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &before, nullptr);
    close(ends[1]);
    EXPECT_TRUE(WriteAll(ends[1], "", 0)) << "nothing to write touches nothing";
}

}  // namespace
}  // namespace pylo
