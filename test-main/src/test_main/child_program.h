#pragma once

// The programs a test starts and kills (crash and kill tests) live in the test binary itself: a
// build compiles and links each of them once with the tests that run it, instead of as a program
// of its own beside them, in every tree. The build puts a symbolic link named after the program
// next to the test binary; started through that link, the binary runs the program registered
// under the link's name instead of its tests.
//
//   namespace pellix::child_programs::recording_crash_child {
//   int run(int argc, char** argv) { ... }   // the program's main()
//   }
//   PELLIX_CHILD_PROGRAM(recording_crash_child)
//
// A program's names stay in its own namespace: a unity batch joins its file with the tests'.
//
// A test may also start one of its binary's programs itself, without the link
// (start_child_program): a kill test's child whose work starts threads starts so, rather than as
// a fork of the test's process. A fork of a process that has run threads is no ground for new
// ones: ThreadSanitizer's registry of threads, for one, is copied half-made, and a child that
// starts threads in it stalls.

#include <sys/types.h>

#include <string>
#include <vector>

namespace pellix::testing {

using ChildProgramMain = int (*)(int argc, char** argv);

// Registers `main` to run instead of the tests when the binary is started as `name`. Called
// from static initialisation; returns true so that its result can initialise a constant.
bool register_child_program(const char* name, ChildProgramMain main);

// The descriptor a program started by start_child_program finds `report_fd` at.
inline constexpr int kChildReportFd = 3;

// Starts this binary again as its program `name`, with `arguments` and `report_fd` as
// kChildReportFd; the child's pid, or -1 when it could not be started.
pid_t start_child_program(const std::string& name, const std::vector<std::string>& arguments,
                          int report_fd);

}  // namespace pellix::testing

#define PELLIX_CHILD_PROGRAM(name)                                                         \
  namespace pellix::child_programs::name {                                                 \
  [[maybe_unused]] const bool registered = ::pellix::testing::register_child_program(#name, \
                                                                                     &run); \
  }
