// How the desktop knows the program's windows: their class (the desktop
// entry's StartupWMClass, so task bars group them under the launcher) and icon.
#pragma once

class Fl_Window;

namespace tb {

// WM_CLASS of every window: the same name and class, so either matches.
extern const char* const WINDOW_CLASS;

// Sets the class and icon for w and for every window made afterwards.
void window_identity(Fl_Window* w);

}  // namespace tb
