// Runs a test in a fixed time zone (Europe/Madrid unless it switches) and puts the previous one back afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tbtest {

class InZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* o = getenv("TZ");
        had_ = o != nullptr;
        if (o) old_ = o;
        setenv("TZ", "Europe/Madrid", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Switches to another zone for the rest of the test; TearDown puts the old one back.
    static void zone(const char* name) {
        setenv("TZ", name, 1);
        tzset();
    }
    // Local wall-clock time in the zone; isdst picks one side of a repeated hour (-1: any).
    static int64_t at(int y, int mon, int d, int h, int mi = 0, int isdst = -1) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_isdst = isdst;
        return int64_t(std::mktime(&tm));
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace tbtest
