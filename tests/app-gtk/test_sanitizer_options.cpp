// Sanitizer settings of this suite. GTK keeps a copy of a large transfer's last, empty part, allocated
// through GLib, and never frees it. The fast unwinder stops at GLib's frames, so the suppression names
// GLib's allocator: this program's own memory comes from operator new, never from it. (Whole stacks,
// fast_unwind_on_malloc=0, would name the culprit but slow every allocation so much that GTK's first
// calls miss the clipboard's deadlines.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
