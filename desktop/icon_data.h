// The program's icon as PNG files of several sizes, built into the program
// from desktop/icons (the same picture the desktop entry and the tray show).
#pragma once
#include <cstddef>

namespace tb {

struct IconPng {
    int size;  // width and height in pixels
    const unsigned char* data;
    size_t len;
};

extern const IconPng ICON_PNGS[];
extern const int ICON_PNG_COUNT;

}  // namespace tb
