// The UI side's manual document provider as the engine installs, replaces and asks it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings/callback_interface.h"
#include "bindings/callback_reply.h"
#include "bindings/engine_future.h"
#include "bindings/engine_handle.h"
#include "bindings/testing/engine_handle_fixture.h"

namespace pellix::bindings {
namespace {

using testing::EngineHandleTest;
using testing::outcome_of;
using testing::wait;
std::string id_in(const std::string& json) {
  const std::size_t at = json.find(R"("id":")") + 6;
  return json.substr(at, json.find('"', at) - at);
}

// The UI side's document provider: answers each inspection with `answer` (an answer starting
// "refused: " is the reader's refusal of the file in the words after it), or keeps it while
// `hold` is set until a cancel answers it Cancelled; records every call.
class ScriptedDocuments final : public ForeignManualDocumentProvider {
 public:
  static constexpr std::string_view kRefusal = "refused: ";
  explicit ScriptedDocuments(std::string answer = "") : answer_(std::move(answer)) {}
  void set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void inspect(std::string request_json, R<std::string> reply) override {
    std::unique_lock lock(mutex_);
    calls_.push_back("inspect " + request_json);
    changed_.notify_all();
    if (hold_) {
      held_.push_back(std::move(reply));
      return;
    }
    const std::string answer = answer_;
    lock.unlock();
    if (answer.starts_with("unavailable")) {
      reply.fail({wire::FfiAnalysisError::Kind::Unavailable, "no reader"});
    } else if (answer.starts_with(kRefusal)) {
      reply.fail({wire::FfiAnalysisError::Kind::Failed, answer.substr(kRefusal.size())});
    } else {
      reply.ok(answer);
    }
  }
  void read_page(std::string request_json, R<std::string> reply) override {
    record("read_page " + request_json);
    reply.ok(std::string(R"({"id":"p","blocks":[]})"));
  }
  void cancel(std::string request_id, R<void> reply) override {
    std::vector<R<std::string>> held;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("cancel " + request_id);
      held.swap(held_);
    }
    for (auto& r : held) r.fail({wire::FfiAnalysisError::Kind::Cancelled, ""});
    reply.ok();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string answer_;
  bool hold_ = false;
  std::vector<R<std::string>> held_;
  std::vector<std::string> calls_;
};

constexpr std::string_view kThreePages =
    R"({"pages":[{"id":"p1","blocks":[{"id":"b","text":"One","rect":{"x":0,"y":0,"width":0,)"
    R"("height":0},"confidence":1.0}]},null,{"id":"p3","blocks":[]}]})";

// Ends once the engine gave the provider's last handle back.
bool released(const std::weak_ptr<ScriptedDocuments>& provider) {
  for (int i = 0; i < 500 && !provider.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return provider.expired();
}

class ManualDocumentsTest : public EngineHandleTest {
 protected:
  void SetUp() override {
    EngineHandleTest::SetUp();
    auto input = engine_->create_manual_input();
    ASSERT_TRUE(input) << input.error().text();
    input_ = id_in(*input);
  }
  std::string file(const std::string& name) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "%PDF-1.4 whatever the provider reads";
    return path.string();
  }
  ApiResult<std::string> import(const std::string& name) {
    return wait<std::string>([&](auto done) {
      engine_->import_manual_file(input_, name, "\"pdf\"", file(name), std::move(done));
    });
  }
  std::string input_;
};

TEST_F(ManualDocumentsTest, AnInstalledProviderReadsTheImportsPagesAndASecondOneReplacesIt) {
  auto first = std::make_shared<ScriptedDocuments>(std::string(kThreePages));
  const std::weak_ptr<ScriptedDocuments> first_alive = first;
  ASSERT_TRUE(engine_->install_manual_document_provider(first));
  auto attachment = import("doc.pdf");
  ASSERT_TRUE(attachment) << attachment.error().text();
  EXPECT_NE(attachment->find(R"("pages":3)"), std::string::npos) << *attachment;
  // Asked with the request's JSON, then released with a cancel of its request id; the page the
  // inspection left without text is then read with recognition and released the same way.
  const auto calls = first->calls();
  ASSERT_EQ(calls.size(), 4U);
  const std::string request_id = id_in(attachment.value());
  EXPECT_EQ(calls[0].rfind(R"(inspect {"request_id":")" + request_id + R"(","path":")", 0), 0U)
      << calls[0];
  EXPECT_NE(calls[0].find(R"("kind":"pdf"})"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], "cancel " + request_id);
  EXPECT_EQ(calls[2].rfind(R"(read_page {"request_id":")" + request_id + R"(:2",)", 0), 0U)
      << calls[2];
  EXPECT_NE(calls[2].find(R"("page":2,"recognize":true)"), std::string::npos) << calls[2];
  EXPECT_EQ(calls[3], "cancel " + request_id + ":2");
  // Every page is stored: the two the inspection read, and the one it could not, as recognized.
  auto snapshot = engine_->manual_snapshot(input_);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->find(R"("text":"One")"), std::string::npos) << *snapshot;
  EXPECT_NE(snapshot->find(R"("number":3)"), std::string::npos) << *snapshot;
  EXPECT_NE(snapshot->find(R"("number":2)"), std::string::npos) << *snapshot;

  // A page read by handle goes through the table to the UI side's object and back unchanged.
  const std::string page_request = R"({"request_id":"r","path":"/x.pdf","kind":"pdf","page":2,)"
                                   R"("recognize":true,"output_path":null,"maximum_bytes":9,)"
                                   R"("max_dimension":null})";
  std::promise<std::expected<std::string, CallFailure<wire::FfiAnalysisError>>> page;
  call_async<std::string, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreignmanualdocumentprovider_read_page(
            lower_callback<ForeignManualDocumentProvider>(first), lower_string(page_request));
      },
      [&](auto result) { page.set_value(std::move(result)); });
  auto read = page.get_future().get();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, R"({"id":"p","blocks":[]})");
  EXPECT_EQ(first->calls().back(), "read_page " + page_request);

  // A second installation replaces the first, which the engine lets go of.
  auto second = std::make_shared<ScriptedDocuments>(R"({"pages":[null]})");
  ASSERT_TRUE(engine_->install_manual_document_provider(second));
  first.reset();
  EXPECT_TRUE(released(first_alive));
  ASSERT_TRUE(import("next.pdf"));
  EXPECT_EQ(second->calls().size(), 4U);
}

TEST_F(ManualDocumentsTest, AnInstallWhileAnImportRunsIsRefusedAndKeepsTheProviderItHad) {
  auto first = std::make_shared<ScriptedDocuments>(R"({"pages":[null]})");
  first->set_hold(true);
  ASSERT_TRUE(engine_->install_manual_document_provider(first));
  std::promise<ApiResult<std::string>> held_import;
  engine_->import_manual_file(input_, "held.pdf", "\"pdf\"", file("held.pdf"),
                              [&](auto result) { held_import.set_value(std::move(result)); });
  ASSERT_TRUE(first->wait_for_calls(1));

  auto second = std::make_shared<ScriptedDocuments>();
  const std::weak_ptr<ScriptedDocuments> second_alive = second;
  auto refused = engine_->install_manual_document_provider(std::move(second));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().declared(), nullptr);
  EXPECT_EQ(refused.error().declared()->kind, ApiError::Kind::InvalidState);
  EXPECT_EQ(refused.error().declared()->message, "Manual work is active");
  EXPECT_TRUE(released(second_alive));

  // Stopping the import reaches the provider as a cancel of the held inspection.
  engine_->cancel_manual_imports(input_);
  auto cancelled = held_import.get_future().get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(outcome_of(cancelled), "8: AI failed: AI cancelled");
  const auto calls = first->calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[1].rfind("cancel ", 0), 0U) << calls[1];

  // The first provider is still the one that reads.
  first->set_hold(false);
  ASSERT_TRUE(import("after.pdf"));
  // Its one page has no text layer: inspected, then read with recognition, each released.
  EXPECT_EQ(first->calls().size(), calls.size() + 4);
}

TEST_F(ManualDocumentsTest, AnAnswerTooLargeOrNotJsonFailsTheImportWithTheBindingsError) {
  std::string too_large(kThreePages);
  too_large.append(8'388'609 - too_large.size(), ' ');
  struct Case {
    const char* name;
    std::string answer;
    std::string outcome;  // its start
  };
  const Case kCases[] = {
      {"one byte over the limit", too_large, "8: AI failed: Native response too large"},
      {"not JSON", R"({"pages":[)", "8: AI failed: "},
      {"no pages", R"({"pages":[]})", "3: Invalid input: invalid_manual_page_count"},
      {"the provider's error", "unavailable", "8: AI failed: AI unavailable: no reader"},
      // The reader's refusal is the file's fault, not failed AI work.
      {"the reader refuses the file", "refused: The PDF is locked with a password.",
       "3: Invalid input: The PDF is locked with a password."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_->install_manual_document_provider(
        std::make_shared<ScriptedDocuments>(c.answer)));
    const std::string outcome = outcome_of(import("bad.pdf"));
    EXPECT_EQ(outcome.rfind(c.outcome, 0), 0U) << outcome;
  }
}
}  // namespace
}  // namespace pellix::bindings
