// A small real disk for a test, or a skip (a failure on CI) when it cannot be mounted.
#pragma once
#include "tests/support/state_disk.h"
#include "tests/support/testenv.h"

#define TB_NEED_SMALL_DISK(disk, bytes)                          \
    tbtest::SmallDisk disk(bytes);                               \
    if (!disk.ok()) TB_SKIP_OR_FAIL("a small tmpfs needs root and mount")
