// What ThreadSanitizer must not report in the model tests: Qt's own bookkeeping of thread pools
// and futures, inside a Qt built without the sanitizer, whose futex-based locks and atomic
// reference counts it cannot see. Our code hands work to Qt's pools with explicit marks
// (bridge/pool_task.h), and a future's result is written and read under Qt's inline, annotated
// mutex, so those hand-overs are seen. What stays unseen:
// - memory that Qt itself allocates on one thread and frees on another (the pool's queue pages,
//   the events that report a future's result to its watcher): the sanitizer is told to ignore the
//   allocations and frees that uninstrumented libraries make (ignore_noninstrumented_modules);
//   our own code stays fully checked;
// - a future's shared state and the results stored in it, destroyed by whichever thread drops
//   Qt's last reference to it, which the sanitizer, blind to that count, takes for a race with
//   the other thread's earlier reads: suppressed by the Qt functions that destroy them.
// The sanitizer reads these hooks at start-up; in a build without it nothing calls them.

extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

extern "C" const char* __tsan_default_suppressions() {
  return "race:~QFutureInterface\n"
         "race:QtPrivate::ResultStoreBase::clear\n";
}

// What LeakSanitizer must not report in the model tests: the free list in which libpulse recycles
// its operation objects, whose links the sanitizer cannot follow, and what GLib allocates for the
// process's main context (Qt's event dispatcher and its media backend) and never frees.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpulse.so\n"
         "leak:libglib-2.0.so\n";
}
