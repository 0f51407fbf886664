// What the sanitizers must not report in the document tests, all of it inside libraries built
// without them. The sanitizers read these hooks at start-up; in a build without them nothing
// calls them.
//
// Leaks: only the tests use cairo, to draw their PDFs and pictures, and cairo 1.16 loses a few
// hundred bytes of every PDF surface it finishes, however the surface is used and released (its
// frames carry no frame pointers, so the leak is known only by the library's name); fontconfig
// keeps the caches of its configuration until the process ends; x265, which only the tests use,
// through libheif, to make their HEIC pictures, keeps the buffers of its encoders' setup for the
// process, freed only by a global clean-up that libheif leaves to its own release at exit.
//
// Races: Qt converts and scales large images on its global thread pool, handing each piece to a
// pool thread and back through its own futex-based locks, which ThreadSanitizer cannot see in an
// uninstrumented Qt. The engine client's tests, which link this file too, hand results back
// through Qt's futures: a future's shared state and the results in it are destroyed by
// whichever thread drops Qt's last reference, a count kept inside Qt and unseen, so the
// sanitizer takes that for a race with the other thread's earlier read (the model tests'
// hooks suppress the same two functions).

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcairo.so\n"
         "leak:libfontconfig.so\n"
         "leak:libx265.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:~QFutureInterface\n"
         "race:QtPrivate::ResultStoreBase::clear\n";
}
