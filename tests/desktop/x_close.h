// What a window manager sends when the user closes a window.
#pragma once

#include <string>

bool send_window_close(const std::string& display, unsigned long window);

// Maps a small window of the test's own and gives it the input focus; its id.
unsigned long take_focus_elsewhere(const std::string& display);
// The window that has the input focus now.
unsigned long focused_window(const std::string& display);
