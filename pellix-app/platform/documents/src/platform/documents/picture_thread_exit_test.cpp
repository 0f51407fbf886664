// A process without a Qt application object whose pictures were all made on a thread that has
// ended exits without writing into freed memory: valgrind watches the exit of a small child.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/scratch_directory.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/heic_test_support.h"

extern char** environ;

namespace pellix::platform::documents {
namespace {

#ifdef PELLIX_PICTURE_THREAD_CHILD
struct Watched {
  int status = 0;
  std::string report;  // valgrind's log
};

// The child under valgrind, its errors making the exit status 99.
Watched run_under_valgrind(const std::string& log, std::vector<std::string> child_arguments) {
  std::vector<std::string> words{"/usr/bin/valgrind", "-q", "--error-exitcode=99",
                                 "--log-file=" + log, PELLIX_PICTURE_THREAD_CHILD};
  words.insert(words.end(), child_arguments.begin(), child_arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Watched watched;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &watched.status, 0) != pid) {
    watched.status = -1;
  }
  std::ostringstream report;
  report << std::ifstream(log).rdbuf();
  watched.report = report.str();
  return watched;
}
#endif

TEST(PictureThreadExit, PicturesMadeOnAnEndedThreadLeaveNoFreedMemoryForTheExit) {
#ifndef PELLIX_PICTURE_THREAD_CHILD
  GTEST_SKIP() << "valgrind cannot run a sanitized program; the unsanitized builds run this test";
#else
  ASSERT_EQ(::access("/usr/bin/valgrind", X_OK), 0) << "valgrind is missing: run scripts/setup";
  database::ScratchDirectory dir;
  // The same child with nothing to do loads and starts the same libraries. Where valgrind
  // cannot run that (an instruction of a library's initialiser it does not know kills the
  // process before main), it cannot judge the exit either: the fault would be the tool's.
  const Watched idle = run_under_valgrind((dir.path() / "idle.log").string(), {});
  if (!WIFEXITED(idle.status) || WEXITSTATUS(idle.status) != 0) {
    GTEST_SKIP()
        << "valgrind cannot run the child cleanly even with nothing to check, so it cannot "
           "watch its exit here:\n"
        << idle.report;
  }
  {
    cairo_surface_t* surface = testing::text_picture(96, 64, {});
    testing::write_bytes((dir.path() / "picture.heic").string(), testing::heic_bytes(surface));
    cairo_surface_destroy(surface);
  }
  const Watched watched =
      run_under_valgrind((dir.path() / "valgrind.log").string(), {dir.path().string()});
  ASSERT_TRUE(WIFEXITED(watched.status)) << watched.report;
  EXPECT_EQ(WEXITSTATUS(watched.status), 0) << watched.report;
#endif
}

}  // namespace
}  // namespace pellix::platform::documents
