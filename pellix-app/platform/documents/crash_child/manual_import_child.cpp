// Imports one PDF into a manual input again and again until it is killed, for the crash tests:
// it opens the engine on the library with the real document provider, creates an input, writes
// its id and a line break to standard output, then writes "imported" and a line break after
// every finished import. It only returns when something failed (status 2).
//
// Usage: pellix_manual_import_child <library dir> <pdf path>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/documents/provider_test_support.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::pellix_manual_import_child {

int run(int argc, char** argv) {
  using namespace pellix;
  if (argc != 3) return 2;
  auto engine = engine::testing::open_engine(argv[1]);
  if (!engine) return 2;
  if (!engine->install_manual_document_provider(
          std::make_shared<platform::documents::testing::EngineManualDocuments>())) {
    return 2;
  }
  auto input = engine->create_manual_input();
  if (!input) return 2;
  std::printf("%s\n", input->id.c_str());
  std::fflush(stdout);
  for (int i = 0; i < 31; ++i) {
    auto imported =
        engine->import_manual_file(input->id, "report.pdf", records::ManualFileKind::pdf, argv[2]);
    if (!imported) {
      std::fprintf(stderr, "import failed: %s\n", imported.error().text().c_str());
      return 2;
    }
    std::printf("imported\n");
    std::fflush(stdout);
  }
  // 32 attachments is the most an input takes: wait here to be killed.
  for (;;) pause();
}

}  // namespace pellix::child_programs::pellix_manual_import_child

PELLIX_CHILD_PROGRAM(pellix_manual_import_child)
