// The text recognizer and translator as the engine reaches them through the UI side's callback
// tables, and the generation progress object the translator reports through: answers read and
// bounded, errors mapped kind for kind, calls by handle passed through unchanged, and every
// object lent for a call given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/ui_side.h"
#include "ffi/visual_proxies.h"
#include "inference/generation_dispatch.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"
#include "records/codec.h"
#include "runtime/runtime_test_support.h"

namespace pellix::ffi {
namespace {

using testing::answer_error;
using testing::answer_text;
using testing::buffer_of;
using testing::Bytes;
using testing::drop;
using testing::drop_status;
using testing::text_of;
using AnalysisE = core::AnalysisError;

EngineBuffer text_buffer(std::string_view text) { return make_buffer(text); }

using Received = testing::ScriptedCall;

// The UI side of both interfaces: every call goes to the script, which answers it as it comes or
// keeps it for the test to answer.
struct Scripted : testing::ScriptedSlots<Scripted> {
  // The table is a function-local static, so the address registered in SetUp stays valid until the
  // process ends. Its initializer is positional: the entries must follow the order of the table's
  // members, free first.
  static const ForeignTextRecognizerVTable* recognizer() {
    static const ForeignTextRecognizerVTable t{&free_handle, &clone_handle, &buffer_call<>,
                                               &void_call<>};
    return &t;
  }
  static const ForeignTranslatorVTable* translator() {
    // The fourth entry differs from the plain text call because this slot also passes a progress
    // handle, which the tests find in the call's `progress`.
    static const ForeignTranslatorVTable t{&free_handle, &clone_handle, &buffer_call<>,
                                           &progress_call<>, &void_call<>};
    return &t;
  }
};

// Answers with status code 2, whose buffer is a plain message. With code 1 the buffer holds an
// encoded error instead.
void answer_failure(const Received& r, std::string_view text) {
  CallbackFutureResultBuffer result{};
  result.call_status.code = 2;
  result.call_status.error_buf = text_buffer(text);
  r.done(r.data, result);
}

// Records what a generation reports.
struct Sink final : progress::GenerationProgressSink {
  std::optional<std::string> session_id() const override { return std::nullopt; }
  bool will_send() const override { return true; }
  // Turns a report into one string, so a test can compare the whole sequence at once: block "b1"
  // with text "Hallo" becomes "translation:b1=Hallo". Other kinds of update leave no entry.
  void update(progress::ProgressUpdate update) override {
    std::lock_guard lock(mutex);
    if (std::holds_alternative<progress::ProgressUpdate::Ready>(update.value)) {
      seen.push_back("ready");
    } else if (auto* s = std::get_if<progress::ProgressUpdate::Summary>(&update.value)) {
      seen.push_back("summary:" + s->text);
    } else if (auto* t = std::get_if<progress::ProgressUpdate::Translation>(&update.value)) {
      seen.push_back("translation:" + t->block_id + "=" + t->text);
    }
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// The rectangle and confidence are fixed, so blocks made from the same id and text compare equal.
// The confidence 0.5 is exact in binary, which keeps the equality check after the JSON round trip
// free of rounding.
records::TextBlock block(std::string id, std::string text) {
  records::TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.rect = {1, 2, 30, 40};
  b.confidence = 0.5;
  return b;
}

class VisualCallbacks : public testing::ScriptedTest<Received, Scripted::script> {
 protected:
  // Both tables are registered again for each test, because the last test here replaces the
  // recognizer's table with null.
  void SetUp() override {
    register_callback_vtable_foreigntextrecognizer(Scripted::recognizer());
    register_callback_vtable_foreigntranslator(Scripted::translator());
    ScriptedTest::SetUp();
  }
};

// Makes one typed recognition and blocks until its answer is there, so the script has to answer by
// itself. The completion refers to the local promise, which the wait keeps alive. The proxy dies
// on return, giving `handle` back once per call.
engine::AnalysisResult<std::vector<records::TextBlock>> recognize_with(std::uint64_t handle,
                                                                       records::OcrRequest request) {
  std::promise<engine::AnalysisResult<std::vector<records::TextBlock>>> answered;
  auto proxy = std::make_shared<TextRecognizerProxy>(handle);
  proxy->recognize(std::move(request), [&](auto result) { answered.set_value(std::move(result)); });
  return answered.get_future().get();
}

TEST_F(VisualCallbacks, RecognitionAnswersAreBoundedReadAndTheirErrorsKeepTheirKind) {
  const std::string one_block = "[" + records::write_json(block("b1", "Hello")) + "]";
  std::string exactly_limit = one_block;
  // Pads with spaces behind the opening bracket, where JSON allows them. The number inserted is
  // the limit less the original size, so the total is exactly 8,388,608 bytes and the text still
  // reads as the same single block.
  exactly_limit.insert(1, kNativeResponseLimit - one_block.size(), ' ');
  ASSERT_EQ(exactly_limit.size(), kNativeResponseLimit);
  // One more leading space gives 8,388,609 bytes of valid JSON, so the size is the sole reason
  // left to refuse it.
  const std::string over_limit = std::string(" ") + exactly_limit;

  struct Case {
    const char* name;
    std::function<void(const Received&)> answer;
    std::size_t blocks;  // when it succeeds
    // Empty when the call is expected to succeed; `blocks` is checked just in that case.
    std::optional<AnalysisE::Kind> kind;
    std::string message;  // when not empty: the message, or its start for a reader's text
  };
  const Case kCases[] = {
      {"two characters", [](const Received& r) { answer_text(r, "[]"); }, 0, {}, ""},
      {"answered twice: the second answer is ignored",
       [](const Received& r) {
         // The first answer already settles the promise in `recognize_with`. Were the second
         // passed on too, `set_value` would throw.
         answer_text(r, "[]");
         answer_failure(r, "late");
       },
       0, {}, ""},
      {"one block", [&](const Received& r) { answer_text(r, one_block); }, 1, {}, ""},
      {"exactly the limit", [&](const Received& r) { answer_text(r, exactly_limit); }, 1, {}, ""},
      {"one byte over", [&](const Received& r) { answer_text(r, over_limit); }, 0,
       AnalysisE::Kind::Failed, "Native response too large"},
      {"an object", [](const Received& r) { answer_text(r, "{}"); }, 0, AnalysisE::Kind::Failed,
       ""},
      {"not JSON", [](const Received& r) { answer_text(r, "[1,"); }, 0, AnalysisE::Kind::Failed,
       ""},
      {"unavailable",
       [](const Received& r) {
         answer_error(r, {wire::FfiAnalysisError::Kind::Unavailable, "no model"});
       },
       0, AnalysisE::Kind::Unavailable, "no model"},
      {"failed",
       [](const Received& r) { answer_error(r, {wire::FfiAnalysisError::Kind::Failed, "broke"}); },
       0, AnalysisE::Kind::Failed, "broke"},
      {"context limit",
       [](const Received& r) { answer_error(r, {wire::FfiAnalysisError::Kind::ContextLimit, ""}); },
       0, AnalysisE::Kind::ContextLimit, ""},
      {"cancelled",
       [](const Received& r) { answer_error(r, {wire::FfiAnalysisError::Kind::Cancelled, ""}); },
       0, AnalysisE::Kind::Cancelled, ""},
      {"unexpected failure", [](const Received& r) { answer_failure(r, "panic"); }, 0,
       AnalysisE::Kind::Failed, "Unexpected callback failure: panic"},
      {"an error that does not read",
       [](const Received& r) {
         // Code 1 announces an encoded error, yet these bytes do not read as one. The call must
         // still end, and does so as a Failed error.
         CallbackFutureResultBuffer result{};
         result.call_status.code = 1;
         result.call_status.error_buf = buffer_of({0, 0, 0, 99});
         r.done(r.data, result);
       },
       0, AnalysisE::Kind::Failed, ""},
  };
  records::OcrRequest request;
  request.request_id = "req-1";
  request.frame.item_id = "item";
  request.frame.handle = "saved-media";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the script for this case. The answer is given during the call itself, before
    // `recognize_with` starts to wait.
    answer_with([&](Received& r) { c.answer(r); });
    const auto result = recognize_with(11, request);
    if (!c.kind) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->size(), c.blocks);
      if (c.blocks == 1) {
        EXPECT_EQ(result->front(), block("b1", "Hello"));
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.kind);
      // An empty expected message leaves the text unchecked, as for the JSON reader's own errors.
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message(), c.message);
      }
    }
  }
  // The UI side was asked with the request's compact JSON, and every proxy gave its handle back.
  const auto received = calls();
  // The calls add up over the loop, one per case, including the case that is answered twice.
  ASSERT_EQ(received.size(), std::size(kCases));
  EXPECT_EQ(received.front().argument, records::write_json(request));
  // Parentheses make a list of as many elements as there are cases, all 11; braces would make a
  // list of two numbers.
  EXPECT_EQ(freed(), std::vector<std::uint64_t>(std::size(kCases), 11));
}

TEST_F(VisualCallbacks, ATranslationWithProgressLendsTheUiSideAnObjectThatReportsToTheEngine) {
  auto sink = std::make_shared<Sink>();
  std::promise<engine::AnalysisResult<std::vector<records::TranslatedBlock>>> answered;
  {
    // The proxy goes out of scope while the call is still unanswered. The completion holds no
    // reference to the proxy, so the later answer still reaches `answered`.
    auto proxy = std::make_shared<TranslatorProxy>(13);
    records::TranslationRequest request;
    request.request_id = "tr-1";
    request.blocks = {block("b1", "Hello")};
    proxy->translate_with_progress(request, sink,
                                   [&](auto result) { answered.set_value(std::move(result)); });
  }
  const auto received = calls();
  ASSERT_EQ(received.size(), 1U);
  const std::uint64_t lent = received[0].progress;
  ASSERT_NE(lent, 0U);
  // The engine's handle is expected to be even, while the handles these tests use for the UI side,
  // such as 13, are odd.
  EXPECT_EQ(lent % 2, 0U);
  // The lent handle is the one new entry in the table. The completion's own reference to the
  // object is not an entry and does not count.
  EXPECT_EQ(live_object_count(), objects_before_ + 1);

  // Each report clones the lent handle for the call, as the UI side does.
  const auto clone = [&] {
    // A method uses up the handle it is called on. Passing `lent` itself would end it with the
    // first report.
    EngineCallStatus status{};
    const std::uint64_t h = engine_fn_clone_ffigenerationprogress(lent, &status);
    EXPECT_EQ(status.code, 0);
    return h;
  };
  EngineCallStatus status{};
  engine_fn_method_ffigenerationprogress_ready(clone(), &status);
  engine_fn_method_ffigenerationprogress_summary(clone(), text_buffer(""), &status);
  engine_fn_method_ffigenerationprogress_translation(clone(), text_buffer("b1"),
                                                     text_buffer("Hallo"), &status);
  // The request has no block with this id. The object forwards the report all the same, since it
  // does not know the request's blocks.
  engine_fn_method_ffigenerationprogress_translation(clone(), text_buffer("unknown"),
                                                     text_buffer("x"), &status);
  EXPECT_EQ(status.code, 0);
  // A text that cannot be taken is refused naming it; the handle cloned for the call is spent.
  EngineBuffer lying = text_buffer("abc");
  // A length one past the capacity cannot be true of any buffer, so the conversion fails before
  // the text is used.
  lying.len = lying.capacity + 1;
  engine_fn_method_ffigenerationprogress_summary(clone(), lying, &status);
  EXPECT_EQ(status.code, 2);
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // the text begins with this prefix. What follows the prefix is left open.
  EXPECT_EQ(text_of(status.error_buf).rfind("Failed to convert arg 'text':", 0), 0U);
  drop_status(status);
  // The refused buffer was not taken and still belongs to the test. Its length is made valid again
  // before it is freed.
  lying.len = lying.capacity;
  drop(lying);
  // The UI side lets go of its handle before it answers: the engine's own reference keeps the
  // object until the answer.
  engine_fn_free_ffigenerationprogress(lent, &status);
  EXPECT_EQ(status.code, 0);
  // Back at the starting count, which also shows that the clones were used up, the one in the
  // refused call included.
  EXPECT_EQ(live_object_count(), objects_before_);
  // The freed handle no longer names an object, so the call is refused for 'self' instead of
  // reaching the sink.
  engine_fn_method_ffigenerationprogress_ready(lent, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(text_of(status.error_buf).rfind("Failed to convert arg 'self':", 0), 0U);
  drop_status(status);

  answer_text(received[0], R"([{"block_id":"b1","source_text":null,"text":"Hallo"}])");
  const auto result = answered.get_future().get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ(result->front().text, "Hallo");
  // The reports in the order they were made. An empty summary is passed on as well and leaves
  // "summary:"; the refused one leaves nothing.
  const std::vector<std::string> kSeen = {"ready", "summary:", "translation:b1=Hallo",
                                          "translation:unknown=x"};
  EXPECT_EQ(sink->seen, kSeen);
  EXPECT_EQ(freed(), std::vector<std::uint64_t>{13});
}

TEST_F(VisualCallbacks, ACallByHandleReachesTheUiSideAndReturnsItsAnswerUnchanged) {
  answer_with([](Received& r) {
    if (r.progress != 0) {
      // The UI side is done with the object it was lent.
      EngineCallStatus status{};
      engine_fn_free_ffigenerationprogress(r.progress, &status);
      EXPECT_EQ(status.code, 0);
    }
    // `done_void` is set for calls that answer nothing, here the two cancels. The others expect a
    // buffer.
    if (r.done_void != nullptr) {
      r.done_void(r.data, CallbackFutureResultVoid{});
    } else if (r.argument == "fail") {
      answer_error(r, {wire::FfiAnalysisError::Kind::Unavailable, "offline"});
    } else {
      answer_text(r, "answer to " + r.argument);
    }
  });
  struct Case {
    const char* name;
    std::function<std::uint64_t()> start;
    // Whether the future yields a buffer or nothing, which decides how it is finished.
    bool buffer;
    // The expected status: 0 for success, 1 for an error the UI side declared, 2 for a failure
    // described by a text.
    std::int8_t code;
    // The whole answer when the code is 0 and the start of the error text when it is 2. With code
    // 1 it is not used.
    std::string result;
  };
  auto sink = std::make_shared<Sink>();
  // Makes a handle whose reference passes to the call that receives it, so the test does not free
  // it.
  const auto lend = [&] {
    return insert_object(std::make_shared<GenerationProgressObject>(sink));
  };
  // Requests and answers here are not JSON. "not json" comes back as "answer to not json", which
  // shows that a call by handle parses neither of them.
  const Case kCases[] = {
      {"recognize", [] { return engine_fn_method_foreigntextrecognizer_recognize(21, text_buffer("not json")); },
       true, 0, "answer to not json"},
      {"recognizer cancel",
       [] { return engine_fn_method_foreigntextrecognizer_cancel(21, text_buffer("r1")); }, false,
       0, ""},
      {"translate", [] { return engine_fn_method_foreigntranslator_translate(23, text_buffer("q")); },
       true, 0, "answer to q"},
      {"translate with progress",
       [&] {
         return engine_fn_method_foreigntranslator_translate_with_progress(23, text_buffer("p"),
                                                                           lend());
       },
       true, 0, "answer to p"},
      {"translator cancel",
       [] { return engine_fn_method_foreigntranslator_cancel(23, text_buffer("t1")); }, false, 0,
       ""},
      {"declared error",
       [] { return engine_fn_method_foreigntranslator_translate(23, text_buffer("fail")); }, true,
       1, ""},
      {"a progress handle that names nothing",
       [] { return engine_fn_method_foreigntranslator_translate_with_progress(23, text_buffer("p"), 2); },
       true, 2, "Failed to convert arg 'progress':"},
      {"a request buffer that lies about its length",
       [] {
         // The argument is converted before the call returns, so the buffer can be repaired and
         // freed at once. The refusal itself shows up later, when the returned future is finished.
         EngineBuffer b = text_buffer("abc");
         b.len = b.capacity + 1;
         const std::uint64_t f = engine_fn_method_foreigntextrecognizer_recognize(21, b);
         b.len = b.capacity;
         drop(b);
         return f;
       },
       true, 2, "Failed to convert arg 'request':"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    std::string out;
    ASSERT_TRUE(testing::finish_future(c.start(), c.buffer, &status, &out));
    if (c.code == 0) {
      EXPECT_EQ(out, c.result);
    }
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    if (c.code == 1) {
      // With code 1 the buffer holds the encoded error, read here as the UI side would read it.
      auto error = wire::read_value<wire::FfiAnalysisError>(
          status.error_buf.data, status.error_buf.len, wire::Side::kUi, nullptr);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, wire::FfiAnalysisError::Kind::Unavailable);
      EXPECT_EQ(error->message, "offline");
    }
    if (c.code == 2) {
      EXPECT_EQ(text_of(status.error_buf).rfind(c.result, 0), 0U);
    }
    drop_status(status);
  }
  // Every call took its own reference to the UI object and gave it back.
  EXPECT_EQ(freed().size(), std::size(kCases));
}

TEST_F(VisualCallbacks, ACancelTheUiSideDoesNotAnswerInTimeReleasesTheEnginesCaller) {
  struct Case {
    const char* name;
    bool answers_late;
  };
  const Case kCases[] = {{"never answered", false}, {"answered after the limit", true}};
  auto made = runtime::Runtime::create(2, 1);
  ASSERT_TRUE(made);
  const auto engine = std::move(*made);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Forgets the calls and notices of the previous round, so the counts of two below hold for
    // each case.
    Scripted::script.clear();
    auto proxy = std::make_shared<TextRecognizerProxy>(41);
    // The recognition runs on; the job is cancelled and its cancel goes unanswered.
    auto call = inference::start_foreign<std::string>(
        [&](TextAnswer done) { proxy->recognize_text("ocr-1", std::move(done)); });
    // Cancelled before the race starts, so the recognition is given up without waiting for its
    // answer.
    runtime::CancellationToken cancel;
    cancel.cancel();
    // The cancel call and the race each get a limit of 50 milliseconds. Neither call is answered
    // within it, so the caller is released with the error checked below.
    auto raced = runtime::testing::run_for(
        *engine, inference::race_cancellation(
                     call, cancel,
                     inference::foreign_cancel(
                         [proxy](engine::AnalysisCompletion<void> done) {
                           proxy->cancel("ocr-1", std::move(done));
                         },
                         std::chrono::milliseconds(50)),
                     std::chrono::milliseconds(50)));
    ASSERT_TRUE(raced);
    EXPECT_EQ(raced->error(),
              AnalysisE::failed(std::string(inference::kCancelNotAnsweredText)));
    // Both calls left the table and the UI side heard it for each.
    EXPECT_EQ(pending_callback_count(), 0U);
    const auto received = calls();
    ASSERT_EQ(received.size(), 2U);
    ASSERT_NE(received[1].done_void, nullptr);
    // The notices may come in either order, so they are sorted before being compared with the two
    // calls' data in the order of the calls.
    auto told = dropped();
    std::ranges::sort(told);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{received[0].data, received[1].data}));
    if (c.answers_late) {
      // Refused, their buffers freed (the fixture counts them, the sanitizer sees no leak).
      answer_text(received[0], "[]");
      // This late answer carries an error with a buffer of its own, so refusing it has to free
      // memory too.
      CallbackFutureResultVoid late{};
      late.call_status.code = 1;
      late.call_status.error_buf =
          buffer_of(wire::write_value(wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Failed,
                                                             "too late"}));
      received[1].done_void(received[1].data, late);
      // Still two: a late answer does not bring a second notice for a call already given up.
      EXPECT_EQ(dropped().size(), 2U);
    }
  }
}

TEST_F(VisualCallbacks, AnInterfaceWithoutItsTableFailsTheCallInsteadOfReachingTheUiSide) {
  register_callback_vtable_foreigntextrecognizer(nullptr);
  // The refusal runs the completion within the call. Were it left out, the wait in
  // `recognize_with` would never end.
  const auto result = recognize_with(31, records::OcrRequest{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AnalysisE::Kind::Failed);
  EXPECT_EQ(result.error().message(), unregistered_text("ForeignTextRecognizer", "recognize"));
  // With no table registered, the proxy's destructor has no free to call either.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace pellix::ffi
