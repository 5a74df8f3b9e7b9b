// The display tests' program: everything, main included, is in the
// verify_display_cases archive (see CMakeLists.txt).
