// Every test binary's main(): the child program its name asks for (see child_program.h), or
// else the tests, as GoogleTest's own main() runs them.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "test_main/child_program.h"

namespace pellix::testing {
namespace {

// Filled during static initialisation, in whatever order the files' initialisers run: built on
// first use.
std::map<std::string, ChildProgramMain>& child_programs() {
  static std::map<std::string, ChildProgramMain> programs;
  return programs;
}

// With PELLIX_TEST_CPU set, each test's CPU time (its process's and its waited-for children's)
// is printed after it: the sanitizer runs cost CPU more than wall time, and the shards' wall time
// does not say which test spends it.
class CpuTimeListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { start_ = now(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::printf("[ CPU      ] %s.%s (%ld ms)\n", test.test_suite_name(), test.name(), (now() - start_) / 1000);
    std::fflush(stdout);
  }

 private:
  static long now() {  // microseconds
    long total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage usage{};
      ::getrusage(who, &usage);
      total += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    }
    return total;
  }
  long start_ = 0;
};

}  // namespace

bool register_child_program(const char* name, ChildProgramMain main) {
  child_programs().emplace(name, main);
  return true;
}

pid_t start_child_program(const std::string& name, const std::vector<std::string>& arguments,
                          int report_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report_fd, kChildReportFd);
  // main() picks the program by the name the binary is started as.
  std::vector<char*> argv{const_cast<char*>(name.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace pellix::testing

int main(int argc, char** argv) {
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    const auto& programs = pellix::testing::child_programs();
    const auto found = programs.find(slash != nullptr ? slash + 1 : argv[0]);
    if (found != programs.end()) return found->second(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  if (std::getenv("PELLIX_TEST_CPU") != nullptr) {
    testing::UnitTest::GetInstance()->listeners().Append(new pellix::testing::CpuTimeListener);
  }
  return RUN_ALL_TESTS();
}
