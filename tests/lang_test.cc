#include <gtest/gtest.h>

#include "lang/lang.h"

TEST(Lang, EnglishBuildReturnsTheEnglishText) {
    EXPECT_FALSE(tb::lang_es());
    EXPECT_STREQ(tb::tr("Connect"), "Connect");
    EXPECT_STREQ(tb::lang_code(), "en");
}
