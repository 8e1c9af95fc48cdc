// The catalogue table, shared by both builds and by the catalogue check.
#pragma once

namespace tb {

struct CatEntry {
    const char* en;
    const char* es;
};

extern const CatEntry CATALOG[];
extern const int CATALOG_SIZE;

}  // namespace tb
