// Sanitizer settings of every test executable. They live in the executables themselves rather than
// in environment variables, so they hold however a test is started (ctest, by hand, a debugger).
// Without the sanitizers these functions are never called.

extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=0:detect_odr_violation=0";
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// Leaks inside system libraries we do not control: one-time type, font and connection data kept
// for the life of the process (GLib, GIO, libsecret, fontconfig, D-Bus, X11, Qt's platform
// plugins), OpenMP's thread pool under tesseract, and about a kilobyte per encoding that the HEVC
// encoder under libheif never frees.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libdbus-1\n"
           "leak:libQt6DBus\n"
           "leak:libQt6Gui\n"
           "leak:libQt6XcbQpa\n"
           "leak:libxcb\n"
           "leak:libX11\n"
           "leak:libglib-2.0\n"
           "leak:libgobject-2.0\n"
           "leak:libgio-2.0\n"
           "leak:libsecret-1\n"
           "leak:libtesseract\n"
           "leak:libgomp\n"
           "leak:libx265\n"
           "leak:libde265\n"
           "leak:libheif\n";
}
