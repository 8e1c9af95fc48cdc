/*
 * Pins the Spanish number, size and folder texts: a comma before decimals, dots between thousands,
 * and a default folder built below HOME.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "sys/files.h"
#include "tests/support/testenv.h"

namespace {

TEST(TextEs, DecimalCommaInNumbersAndSizes) {
    EXPECT_EQ(tb::num(1.5, 1), "1,5");
    EXPECT_EQ(tb::num(-2.25, 2), "-2,25");
    EXPECT_EQ(tb::human(1536), "1,5 KB");
    EXPECT_EQ(tb::human(int64_t(5) * 1024 * 1024 * 1024), "5,0 GB");
    EXPECT_EQ(tb::human(512), "512 B");
    // The cast cuts 10444.8 to 10444 bytes, about 10.2 KB, shown without a decimal, while 5,0 GB
    // keeps its zero.
    EXPECT_EQ(tb::human(int64_t(10.2 * 1024)), "10 KB");
}

TEST(TextEs, ThousandsWithDots) {
    EXPECT_EQ(tb::grouped(1204311), "1.204.311");
    EXPECT_EQ(tb::grouped(-1000), "-1.000");
    EXPECT_EQ(tb::grouped(42), "42");
}

TEST(TextEs, DefaultFolderHasTheSpanishName) {
    tbtest::TempDir d;
    tbtest::EnvVar h("HOME", d.path.c_str());
    tbtest::EnvVar x("XDG_CONFIG_HOME", d.sub("cfg").c_str());
    EXPECT_EQ(tb::default_folder(), d.path + "/Documents/Respaldos Tessel");
}

}  // namespace
