// Shared helpers for the tests: an isolated HOME / config directory per test,
// and skips that turn into failures on CI (TB_REQUIRE_ALL=1).
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace tbtest {

// Creates a fresh temporary directory; removes it (recursively) on destruction.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& tag = "tb");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string sub(const std::string& name) const { return path + "/" + name; }
};

// Points HOME, XDG_CONFIG_HOME and VEL_TSLBK_CONFIG into a temporary directory
// for the life of the object, and puts the old values back afterwards.
struct Sandbox {
    TempDir dir{"tbhome"};
    std::string home, xdg, config;
    Sandbox();
    ~Sandbox();
};

// Sets or unsets one environment variable until destruction.
struct EnvVar {
    std::string name, old;
    bool had = false;
    EnvVar(const std::string& name, const char* value);  // nullptr unsets
    ~EnvVar();
};

bool require_all();
std::string source_dir();
std::string binary_dir();
// Runs a shell command, returns its standard output; code gets the exit status.
std::string sh(const std::string& cmd, int* code = nullptr);
// The file pages this process has mapped (RssFile + RssShmem), in KiB.
long mapped_file_kib();

}  // namespace tbtest

// Skips the test with a reason, or fails it when CI asks for every test to run.
#define TB_SKIP_OR_FAIL(why)                                   \
    do {                                                       \
        if (tbtest::require_all()) FAIL() << "required: " << (why); \
        GTEST_SKIP() << (why);                                 \
    } while (0)
