// What a window manager sends when the user closes a window.
#pragma once

#include <string>

bool send_window_close(const std::string& display, unsigned long window);
