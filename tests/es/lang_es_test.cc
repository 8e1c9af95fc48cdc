#include <gtest/gtest.h>

#include "lang/lang.h"

TEST(LangEs, SpanishBuildReturnsTheSpanishText) {
    EXPECT_TRUE(tb::lang_es());
    EXPECT_STREQ(tb::tr("Connect"), "Conectar");
    EXPECT_STREQ(tb::tr("not in the catalogue"), "not in the catalogue");
}
