// Sanitizer settings of this suite. GLib allocates a buffer while the library is loaded and never frees
// it; naming it needs whole stacks, which the fast unwinder cannot walk through GLib's frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
