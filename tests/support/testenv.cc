/*
 * Gives tests a temporary folder, private environment variables, and small probes of the process
 * and the shell. Constructors copy the old values before they overwrite them and destructors put
 * them back, so objects that touch the same variable must end in the reverse order of their
 * creation. Sandbox keeps its strings in the object but its had-flags in file-level variables, so
 * two of them must not be alive together.
 */
#include "tests/support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tbtest {

TempDir::TempDir(const std::string& tag) {
    // mkdtemp replaces the six X in place, so it needs this writable string; path then takes the
    // result.
    std::string tpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (!mkdtemp(tpl.data())) std::abort();
    path = tpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

EnvVar::EnvVar(const std::string& n, const char* value) : name(n) {
    if (const char* o = getenv(n.c_str())) { had = true; old = o; }
    if (value) setenv(n.c_str(), value, 1); else unsetenv(n.c_str());
}

EnvVar::~EnvVar() {
    if (had) setenv(name.c_str(), old.c_str(), 1); else unsetenv(name.c_str());
}

static std::string save(const char* n, bool* had) {
    const char* v = getenv(n);
    *had = v != nullptr;
    return v ? v : "";
}

namespace {
bool had_home, had_xdg, had_cfg;
}

Sandbox::Sandbox() {
    home = save("HOME", &had_home);
    xdg = save("XDG_CONFIG_HOME", &had_xdg);
    config = save("VEL_TSLBK_CONFIG", &had_cfg);
    std::filesystem::create_directories(dir.sub("config/tslbackup"));
    setenv("HOME", dir.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.sub("config").c_str(), 1);
    setenv("VEL_TSLBK_CONFIG", dir.sub("config/tslbackup").c_str(), 1);
}

Sandbox::~Sandbox() {
    auto put = [](const char* n, bool had, const std::string& v) {
        if (had) setenv(n, v.c_str(), 1); else unsetenv(n);
    };
    put("HOME", had_home, home);
    put("XDG_CONFIG_HOME", had_xdg, xdg);
    put("VEL_TSLBK_CONFIG", had_cfg, config);
}

bool require_all() {
    const char* v = getenv("TB_REQUIRE_ALL");
    return v && *v && std::string(v) != "0";
}

std::string source_dir() { return TB_SOURCE_DIR; }
std::string binary_dir() { return TB_BINARY_DIR; }

long mapped_file_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long total = 0, v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssFile: %ld", &v) == 1 || std::sscanf(line, "RssShmem: %ld", &v) == 1) total += v;
    std::fclose(f);
    return total;
}

std::string sh(const std::string& cmd, int* code) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) { if (code) *code = -1; return out; }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal gives -1, the same as a popen that failed.
    if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace tbtest
