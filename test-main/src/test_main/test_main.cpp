// Every test binary's main(): the child program its name asks for (see child_program.h), or
// else the tests, as GoogleTest's own main() runs them.

#include <gtest/gtest.h>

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

}  // namespace

bool register_child_program(const char* name, ChildProgramMain main) {
  child_programs().emplace(name, main);
  return true;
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
  return RUN_ALL_TESTS();
}
