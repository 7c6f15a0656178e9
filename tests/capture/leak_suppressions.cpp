// Leak checking in the sanitizer build: allocations that libraries make once for the whole
// process (GLib's in its library constructor, fontconfig's configuration parsed for the
// QApplication) are not leaks of ours. Telling them apart needs whole allocation stacks:
// the fast unwinder stops inside GLib, which is built without frame pointers.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\nleak:libfontconfig.so\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
