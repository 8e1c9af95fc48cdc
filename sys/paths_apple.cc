// Where the settings and the backups live on macOS.
#include <cstdlib>

#include "sys/files.h"
#include "lang/lang.h"

namespace tb {

static std::string home() {
    const char* h = getenv("HOME");
    return h ? h : ".";
}

std::string support_dir() { return home() + "/Library/Application Support/Velmora Studio Demos"; }

std::string config_dir() {
    if (const char* o = getenv("VEL_TSLBK_CONFIG")) return o;
    return support_dir() + "/tslbackup";
}

std::string default_folder() { return home() + "/Documents/" + tr("Tessel backups"); }

}  // namespace tb
