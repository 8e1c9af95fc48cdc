// One file the program itself put in the backups folder.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

struct Got {
    std::string key;
    std::string path;
    int64_t time = 0;
    int64_t size = 0;
};

}  // namespace tb
