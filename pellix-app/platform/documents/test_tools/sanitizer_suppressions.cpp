// What the sanitizers must not report in the document tests, all of it inside libraries built
// without them. The sanitizers read these hooks at start-up; in a build without them nothing
// calls them.
//
// Leaks: only the tests use cairo, to draw their PDFs and pictures, and cairo 1.16 loses a few
// hundred bytes of every PDF surface it finishes, however the surface is used and released (its
// frames carry no frame pointers, so the leak is known only by the library's name); fontconfig
// keeps the caches of its configuration until the process ends.
//
// Races: Qt converts and scales large images on its global thread pool, handing each piece to a
// pool thread and back through its own futex-based locks, which ThreadSanitizer cannot see in an
// uninstrumented Qt.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcairo.so\n"
         "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n";
}
