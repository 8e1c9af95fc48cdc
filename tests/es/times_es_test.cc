/*
 * Checks Spanish day names and the wording of times relative to a fixed moment, a Monday.
 */
#include <gtest/gtest.h>

#include "core/times.h"
#include "tests/core/tz.h"

namespace {

using TimesEs = tbtest::InZone;

TEST_F(TimesEs, SpanishDayNamesAndDayWords) {
    EXPECT_EQ(tb::day_name(0, true), "lun");
    EXPECT_EQ(tb::day_name(2, true), "mi\xC3\xA9");
    // The literal is split because b, a and d are hex digits and would be read as part of \xA1.
    EXPECT_EQ(tb::day_name(5, false), "s\xC3\xA1" "bado");
    EXPECT_EQ(tb::day_name(7, false), "");
    const int64_t now = at(2026, 11, 23, 10, 30);
    EXPECT_EQ(tb::when(now + 3600, now), "hoy 11:30");
    EXPECT_EQ(tb::when(at(2026, 11, 24, 3), now), "ma\xC3\xB1" "ana 03:00");
    EXPECT_EQ(tb::when(at(2026, 11, 22, 3), now), "ayer 03:00");
    EXPECT_EQ(tb::when(0, now), "nunca");
    EXPECT_EQ(tb::when(at(2026, 11, 25, 3), now), "mi\xC3\xA9 25/11 03:00");
}

}  // namespace
