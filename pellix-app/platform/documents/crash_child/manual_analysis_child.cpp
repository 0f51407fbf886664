// Imports a PDF into a manual input and analyses it again and again until it is killed, for the
// crash tests: it writes the input's id and a line break to standard output once the import is
// stored, then "analysed" and a line break after every analysis whose jobs have all settled. It
// only returns when something failed (status 2).
//
// Usage: pellix_manual_analysis_child <library dir> <pdf path>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "manual/manual_analysis.h"
#include "platform/documents/manual_analysis_crash_test_support.h"
#include "storage/manual_store.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::pellix_manual_analysis_child {

int run(int argc, char** argv) {
  using namespace pellix;
  if (argc != 3) return 2;
  auto engine = platform::documents::testing::open_with(argv[1],
                                                        platform::documents::testing::pausing_provider());
  if (!engine) return 2;
  auto input = engine->create_manual_input();
  if (!input) return 2;
  auto imported =
      engine->import_manual_file(input->id, "report.pdf", records::ManualFileKind::pdf, argv[2]);
  if (!imported) return 2;
  auto current = engine->manual_inputs();
  std::uint64_t revision = 0;
  for (const auto& listed : current.value_or(std::vector<records::ManualInput>{})) {
    if (listed.id == input->id) revision = listed.revision;
  }
  records::ManualInputUpdate update;
  update.revision = revision;
  update.title = "Report";
  update.blocks = {records::TextBlock{"b1", "The body of the report.", {}, 1.0, std::nullopt,
                                      std::nullopt}};
  update.attachments = {imported->id};
  if (!engine->update_manual_input(input->id, update)) return 2;
  std::printf("%s\n", input->id.c_str());
  std::fflush(stdout);
  auto& state = *engine->state();
  for (;;) {
    auto plan = manual::admit_analysis(state, platform::documents::testing::both_outputs(input->id));
    if (!plan) {
      std::fprintf(stderr, "admission failed: %s\n", plan.error().text().c_str());
      return 2;
    }
    for (bool settled = false; !settled;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      settled = true;
      for (const auto& job : plan->jobs) {
        auto work = manual::store::manual_work(*state.storage(), job.id);
        if (!work) return 2;
        const auto s = work->job.state;
        if (s == records::AnalysisJobState::Failed) return 2;
        settled = settled && s == records::AnalysisJobState::Succeeded;
      }
    }
    std::printf("analysed\n");
    std::fflush(stdout);
  }
}

}  // namespace pellix::child_programs::pellix_manual_analysis_child

PELLIX_CHILD_PROGRAM(pellix_manual_analysis_child)
