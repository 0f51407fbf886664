// Leaks LeakSanitizer must not report in the window's processes: caches that fontconfig, the
// D-Bus library and Qt Gui (its font engines, glyph caches and platform connection) keep until
// the process ends and never free, the free list in which libpulse recycles its operation
// objects, whose links the sanitizer cannot follow, and what GLib (the media player's type
// system) and cairo (the document reader's drawing) allocate once for the whole process. The sanitizer reads this hook at start-up, so
// the suppressions hold however the program is run; in a build without the sanitizer nothing
// calls it.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libpulse.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libcairo.so\n";
}
