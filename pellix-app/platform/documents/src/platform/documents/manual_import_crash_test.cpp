// A process importing PDFs into a manual input is killed at random moments; the library it
// leaves opens again, and every attachment is either whole (its pages stored with its checksum)
// or has stored no page at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/documents/document_test_support.h"
#include "storage/manual_store.h"

extern char** environ;

namespace pellix::platform::documents {
namespace {

// Starts the child, reads the input id it made, lets it run for `delay` and kills it.
std::string import_and_kill(const std::string& library, const std::string& pdf,
                            std::chrono::milliseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string program = PELLIX_MANUAL_IMPORT_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(library.c_str()),
                  const_cast<char*>(pdf.c_str()), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }
  std::string id;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') id += c;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return id;
}

TEST(ManualImportCrash, AKilledImportLeavesEachAttachmentWholeOrWithoutPages) {
  database::ScratchDirectory dir;
  std::string library = (dir.path() / "library").string();
  std::string pdf = (dir.path() / "report.pdf").string();
  std::vector<testing::PdfPage> pages(40);
  for (int p = 0; p < 40; ++p)
    pages[p].lines = {{"Report page " + std::to_string(p + 1), 72, 100, 18}};
  ASSERT_TRUE(testing::write_pdf(pdf, pages));

  const auto seed = static_cast<unsigned>(std::random_device{}());
  std::printf("manual import crash seed %u\n", seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 4; ++round) {
    auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random));
    std::string input = import_and_kill(library, pdf, delay);
    ASSERT_FALSE(input.empty()) << "the child did not start (round " << round << ")";

    auto engine = engine::testing::open_engine(library);
    ASSERT_TRUE(engine) << engine.error().text() << " (seed " << seed << ")";
    auto& storage = *engine->state()->storage();
    auto attachments = manual::store::manual_attachments(storage, input);
    ASSERT_TRUE(attachments);
    for (const auto& attachment : *attachments) {
      auto first = manual::store::manual_page(storage, attachment.id, 1);
      ASSERT_TRUE(first);
      if (attachment.pages == 0) {
        EXPECT_FALSE(first->has_value()) << "half an import, seed " << seed;
        EXPECT_TRUE(attachment.checksum.empty());
      } else {
        EXPECT_EQ(attachment.pages, 40u);
        EXPECT_EQ(attachment.checksum.size(), 64u);
        EXPECT_TRUE(manual::store::manual_page(storage, attachment.id, 40)->has_value());
      }
    }
    engine->shutdown();
  }
}

}  // namespace
}  // namespace pellix::platform::documents
