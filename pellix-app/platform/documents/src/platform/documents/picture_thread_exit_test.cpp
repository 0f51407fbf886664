// A process without a Qt application object whose pictures were all made on a thread that has
// ended exits without writing into freed memory: valgrind watches the exit of a small child.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "database/scratch_directory.h"

extern char** environ;

namespace pellix::platform::documents {
namespace {

TEST(PictureThreadExit, PicturesMadeOnAnEndedThreadLeaveNoFreedMemoryForTheExit) {
#ifndef PELLIX_PICTURE_THREAD_CHILD
  GTEST_SKIP() << "valgrind cannot run a sanitized program; the unsanitized builds run this test";
#else
  const std::string valgrind = "/usr/bin/valgrind";
  ASSERT_EQ(::access(valgrind.c_str(), X_OK), 0) << "valgrind is missing: run scripts/setup";
  database::ScratchDirectory dir;
  const std::string log = (dir.path() / "valgrind.log").string();
  std::string child = PELLIX_PICTURE_THREAD_CHILD;
  std::string folder = dir.path().string();
  std::string log_option = "--log-file=" + log;
  char quiet[] = "-q";
  char exit_code[] = "--error-exitcode=99";
  char* argv[] = {const_cast<char*>(valgrind.c_str()), quiet, exit_code, log_option.data(),
                  child.data(), folder.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, valgrind.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ostringstream report;
  report << std::ifstream(log).rdbuf();
  ASSERT_TRUE(WIFEXITED(status)) << report.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << report.str();
#endif
}

}  // namespace
}  // namespace pellix::platform::documents
