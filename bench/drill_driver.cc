// Driver of bench/drill_bench.sh.
//   drill_driver FILE PARENT JOBS
//       one restore drill of FILE (a custom-format .dump or a panel .zip) in a
//       throw-away cluster under PARENT, through the program's own path
//       (drill_copy), then one line:
//       ok=1|0 tables=N rows=N error=TEXT
// initdb refuses root: the benchmark runs this as a throw-away account.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/drill.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: drill_driver FILE PARENT JOBS\n");
        return 2;
    }
    tb::Drill d = tb::drill_copy(argv[1], argv[2], std::atoi(argv[3]));
    std::printf("ok=%d tables=%lld rows=%lld error=%s\n", d.result == tb::DRILL_OK ? 1 : 0,
                static_cast<long long>(d.tables), static_cast<long long>(d.rows), d.error.c_str());
    return d.result == tb::DRILL_OK ? 0 : 1;
}
