// The built-in checks' tally: each named check passes or prints its failure.
#pragma once
#include <cstdio>
#include <string>

struct Checks {
    int passed = 0, failed = 0;
    void operator()(bool ok, const std::string& what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL: %s\n", what.c_str());
        }
    }
    int finish() {
        std::printf("%d passed, %d failed\n", passed, failed);
        std::fflush(stdout);
        return failed == 0 ? 0 : 1;
    }
};

