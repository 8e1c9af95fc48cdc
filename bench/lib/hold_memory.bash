# Sourced by the benchmarks that write gigabytes into memory (bash).
#
# This machine is a virtual one that hands memory left free back to its host
# (free page reporting), and the host gives it back page by page, slowly and
# unevenly, at the next touch. Writing 2 GiB into memory took 1.8 to 2.8 s run
# after run with it, and 1.4 to 1.8 s without; the same curl download spread
# over 3.3 to 4.5 s. That is neither side's cost, and it drowns a comparison of
# a few per cent. So while a benchmark runs, nothing is handed back: the
# kernel's reporting order is raised past the largest free block there is, and
# put back when the benchmark ends, however it ends. A run killed outright
# leaves its note in /run; the next run takes it over and puts the order back.
# BENCH_HOLD_MEMORY=0 leaves the kernel alone; it needs root and a kernel that
# reports free pages.
REPORTING_ORDER=/sys/module/page_reporting/parameters/page_reporting_order
HOLD_NOTE=/run/tb-bench-memory-held
HOLDING=0

hold_memory() {
    [ "${BENCH_HOLD_MEMORY:-1}" != 0 ] && [ -w "$REPORTING_ORDER" ] && [ -w /run ] || return 0
    local before holder
    if [ -s "$HOLD_NOTE" ]; then
        read -r before holder <"$HOLD_NOTE"
        # Held by a benchmark still running (one that started this one): nothing to do.
        if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then return 0; fi
    else
        before=$(cat "$REPORTING_ORDER")
    fi
    echo "$before $$" >"$HOLD_NOTE"
    echo 11 >"$REPORTING_ORDER" || { rm -f "$HOLD_NOTE"; return 0; }
    HOLDING=1
    echo "  (no memory is handed back to the host while this runs: page reporting order $before -> 11; BENCH_HOLD_MEMORY=0 leaves it)"
}

release_memory() {
    [ "$HOLDING" = 1 ] || return 0
    local before holder
    read -r before holder <"$HOLD_NOTE" 2>/dev/null || before=""
    [ -n "$before" ] && echo "$before" >"$REPORTING_ORDER"
    rm -f "$HOLD_NOTE"
    HOLDING=0
}
