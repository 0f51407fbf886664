// The manual document provider as the engine reaches it through the UI side's callback table:
// requests written as their compact JSON, answers bounded and read as the inspection or page
// record, a late answer refused, and calls by handle sent to the UI side's object or to a
// provider living in the engine by the handle's parity.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/callback_outcome.h"
#include "ffi/document_proxy.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/ui_side.h"
#include "inference/generation_dispatch.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"
#include "records/codec.h"
#include "runtime/runtime_test_support.h"

namespace pellix::ffi::document_calls {
namespace {

using testing::answer_error;
using testing::answer_text;
using testing::buffer_of;
using testing::drop;
using testing::drop_status;
using testing::text_of;
using AnalysisE = core::AnalysisError;

using Received = testing::ScriptedCall;

// The UI side's provider: every call goes to the script.
struct Scripted : testing::ScriptedSlots<Scripted> {
  // The slot templates take these names as template arguments, and a string literal cannot be one
  // for a pointer parameter, so each name is a static array whose address is known at compile
  // time.
  static inline constexpr char kInspect[] = "inspect";
  static inline constexpr char kReadPage[] = "read_page";
  static inline constexpr char kCancel[] = "cancel";
  static const ForeignManualDocumentProviderVTable* table() {
    // The initializers are positional, so they must follow the field order of the vtable. The
    // table is a function-local static: the registered pointer stays valid for the rest of the
    // program.
    static const ForeignManualDocumentProviderVTable t{
        &free_handle, &clone_handle, &buffer_call<kInspect>, &buffer_call<kReadPage>,
        &void_call<kCancel>};
    return &t;
  }
};

// Id and confidence are fixed, so two pages made here compare equal exactly when their texts do.
records::TextDocument page(std::string text) {
  records::TextBlock block;
  block.id = "line-0";
  block.text = std::move(text);
  block.confidence = 1.0;
  return {"page", {block}};
}

class DocumentCallbacks : public testing::ScriptedTest<Received, Scripted::script> {
 protected:
  void SetUp() override {
    register_callback_vtable_foreignmanualdocumentprovider(Scripted::table());
    ScriptedTest::SetUp();
  }
};

// Turns a completion-style call into a returned value. The completion borrows the local promise,
// so this function may not return before it has run; `get` blocks until then, with no time limit,
// and a completion that is never called hangs the test.
template <class T, class Call>
engine::AnalysisResult<T> answered(Call call) {
  std::promise<engine::AnalysisResult<T>> promise;
  call([&](engine::AnalysisResult<T> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

TEST_F(DocumentCallbacks, AnswersAreBoundedAndReadAsTheirRecordAndRequestsAreCompactJson) {
  const records::ManualInspectResult three{{page("one"), std::nullopt, page("three")}};
  const std::string three_text = records::write_json(three);
  // Padding works because JSON allows whitespace after the value: the text still reads, and its
  // length is exactly the limit. The subtraction is unsigned, so `three_text` must not be longer
  // than the limit. `over_limit` differs by one more space, which leaves the size as the sole
  // reason to fail.
  std::string exactly_limit = three_text;
  exactly_limit.append(kNativeResponseLimit - three_text.size(), ' ');
  const std::string over_limit = exactly_limit + " ";

  // The reader's Failed error is its refusal of the file; a frame the UI side broke is not.
  const std::string locked = "The PDF is locked with a password.";
  struct Case {
    const char* name;
    std::function<void(Received&)> answer;
    // An empty kind stands for two outcomes, told apart by `refusal`. With a kind set, an empty
    // `message` still demands that the failure carries some text.
    std::optional<AnalysisE::Kind> kind;  // none: the three pages, or the refusal
    std::string message;                  // when not empty: the failure's message
    std::string refusal;                  // when not empty: the reader refused the file so
  };
  const Case kCases[] = {
      {"a document, null and a document",
       [&](const Received& r) { answer_text(r, three_text); },
       {},
       "",
       ""},
      {"exactly the limit, spaces after the value",
       [&](const Received& r) { answer_text(r, exactly_limit); },
       {},
       "",
       ""},
      {"one byte over", [&](const Received& r) { answer_text(r, over_limit); },
       AnalysisE::Kind::Failed, "Native response too large", ""},
      {"not JSON", [](const Received& r) { answer_text(r, "{\"pages\":["); },
       AnalysisE::Kind::Failed, "", ""},
      {"a second value after it", [&](const Received& r) { answer_text(r, three_text + "{}"); },
       AnalysisE::Kind::Failed, "", ""},
      {"an empty text", [](const Received& r) { answer_text(r, ""); }, AnalysisE::Kind::Failed, "",
       ""},
      {"unavailable",
       [](const Received& r) {
         // A declared error that is not Failed passes through with its kind and its message kept.
         answer_error(r, {wire::FfiAnalysisError::Kind::Unavailable, "no reader"});
       },
       AnalysisE::Kind::Unavailable, "no reader", ""},
      {"the reader refuses the file",
       [&](const Received& r) {
         // A declared Failed arrives as a success on the outside: the outer result holds a
         // ManualInspection, and that one holds the ManualDocumentRefusal.
         answer_error(r, {wire::FfiAnalysisError::Kind::Failed, locked});
       },
       {},
       "",
       locked},
      {"an unexpected failure",
       [&](const Received& r) {
         // The text is the same as in the refusal above, but the code is 2 instead of 1. The code
         // alone must decide, so this one comes out as a Failed error with the unexpected-callback
         // prefix and not as a refusal.
         CallbackFutureResultBuffer result{};
         result.call_status.code = 2;
         result.call_status.error_buf = make_buffer(locked);
         r.done(r.data, result);
       },
       AnalysisE::Kind::Failed, std::string(kUnexpectedCallbackText) + locked, ""},
      {"an error that does not read",
       [](const Received& r) {
         // Code 1 announces a lowered error, yet the buffer does not hold one. The result must be
         // a Failed error, not a refusal of the file.
         CallbackFutureResultBuffer result{};
         result.call_status.code = 1;
         result.call_status.error_buf = make_buffer("?");
         r.done(r.data, result);
       },
       AnalysisE::Kind::Failed, "", ""},
  };
  const records::ManualInspectRequest request{"attachment-1", "/library/doc.pdf",
                                              records::ManualFileKind::pdf};
  // The handle is odd, as handles of the UI side's objects are. One proxy serves all the calls of
  // this test, so that the check at the end can tell a release per proxy from a release per call.
  auto proxy = std::make_shared<ManualDocumentProviderProxy>(11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    const auto result = answered<engine::ManualInspection>(
        [&](auto done) { proxy->inspect(request, std::move(done)); });
    // The refusal is tested first because such a case also has an empty kind; in the other order
    // it would be compared with the three pages.
    if (!c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, engine::ManualInspection(
                             std::unexpected(engine::ManualDocumentRefusal{c.refusal})));
    } else if (!c.kind) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, engine::ManualInspection(three));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message(), c.message);
      } else {
        EXPECT_FALSE(result.error().message().empty());
      }
    }
  }
  const auto received = calls();
  // One call per case, ten in all: a failed or oversized answer does not make the proxy ask again.
  ASSERT_EQ(received.size(), std::size(kCases));
  EXPECT_EQ(received.front().argument,
            R"({"request_id":"attachment-1","path":"/library/doc.pdf","kind":"pdf"})");

  // A page: its document, or null for a page without text.
  records::ManualPageRequest page_request;
  // `output_path` and `max_dimension` stay unset here on purpose: the text expected below shows
  // them written as null, not left out.
  page_request.request_id = "page-1";
  page_request.path = "/library/doc.pdf";
  page_request.kind = records::ManualFileKind::image;
  page_request.page = 1;
  page_request.recognize = true;
  page_request.maximum_bytes = 1024;
  // The empty optional is written as JSON null and must read back as a successful answer without a
  // document, not as a failure.
  for (const std::optional<records::TextDocument>& expected :
       {std::optional<records::TextDocument>(page("text")),
        std::optional<records::TextDocument>()}) {
    answer_with([&](const Received& r) { answer_text(r, records::write_json(expected)); });
    const auto read = answered<std::optional<records::TextDocument>>(
        [&](auto done) { proxy->read_page(page_request, std::move(done)); });
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(calls().back().argument,
            R"({"request_id":"page-1","path":"/library/doc.pdf","kind":"image","page":1,)"
            R"("recognize":true,"output_path":null,"maximum_bytes":1024,"max_dimension":null})");
  proxy.reset();
  // Twelve calls went through the proxy, yet handle 11 is freed once, when the last reference to
  // the proxy goes.
  EXPECT_EQ(freed(), std::vector<std::uint64_t>{11});
}

TEST_F(DocumentCallbacks, AnAnswerAfterTheCancelsGraceIsRefusedAndItsBuffersFreed) {
  auto made = runtime::Runtime::create(2, 1);
  ASSERT_TRUE(made);
  const auto engine = std::move(*made);
  // The cancel is answered at once; the inspection it asked to stop is not.
  answer_with([](const Received& r) {
    // The script sees both calls, and `done_void` is set just for the cancel. The inspection is
    // left open, and its record from `calls` is used further down to answer it late.
    if (r.done_void != nullptr) r.done_void(r.data, CallbackFutureResultVoid{});
  });
  auto proxy = std::make_shared<ManualDocumentProviderProxy>(41);
  auto call = inference::start_foreign<engine::ManualInspection>([&](auto done) {
    proxy->inspect({"attachment-7", "/library/held.pdf", records::ManualFileKind::pdf},
                   std::move(done));
  });
  runtime::CancellationToken cancel;
  // The token is cancelled before the race starts, so the outcome does not hang on timing: the
  // cancel is sent, the inspection stays silent through the 50 ms of grace, and the race ends as
  // cancelled.
  cancel.cancel();
  auto raced = runtime::testing::run_for(
      *engine, inference::race_cancellation(
                   call, cancel,
                   inference::foreign_cancel([proxy](engine::AnalysisCompletion<void> done) {
                     // The lambda holds its own reference to the proxy, which keeps the handle
                     // alive for as long as the cancel may still be sent.
                     proxy->cancel("attachment-7", std::move(done));
                   }),
                   std::chrono::milliseconds(50)));
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->error(), AnalysisE::cancelled());
  // The cancel reached the UI side with the inspection's request id.
  const auto received = calls();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].method, "cancel");
  EXPECT_EQ(received[1].argument, "attachment-7");
  // The inspection's entry is gone although the UI side still holds its callback data. The answer
  // sent next therefore finds nothing to complete.
  EXPECT_EQ(pending_callback_count(), 0U);
  // Refused, its buffer freed (the fixture counts them, the sanitizer sees no leak).
  answer_text(received[0], records::write_json(records::ManualInspectResult{{page("late")}}));
}

// A provider living in the engine: answers its inspection with one page named by the path, and
// refuses "/locked.pdf".
struct EngineSideProvider final : engine::ForeignManualDocumentProvider {
  std::vector<std::string> cancelled;
  void inspect(records::ManualInspectRequest request,
               engine::AnalysisCompletion<engine::ManualInspection> done) override {
    if (request.path == "/locked.pdf") {
      // The refusal travels as a successful completion with an unexpected value inside.
      // `document_answer_text` later turns it into the Failed error that the UI side sees.
      done(engine::ManualInspection(std::unexpected(engine::ManualDocumentRefusal{"locked"})));
      return;
    }
    done(engine::ManualInspection(records::ManualInspectResult{{page(request.path)}}));
  }
  void read_page(records::ManualPageRequest,
                 engine::AnalysisCompletion<std::optional<records::TextDocument>> done) override {
    // This is an error of the call itself, so `text_call` hands it on as it is, with its kind
    // Unavailable.
    done(std::unexpected(AnalysisE::unavailable("no pages here")));
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    // The id is recorded before the completion runs, so a test that has finished the future can
    // read it.
    cancelled.push_back(std::move(request_id));
    done({});
  }
};

TEST_F(DocumentCallbacks, ACallByHandleReachesTheUiSideForAnOddHandleAndTheEnginesObjectForAnEven) {
  answer_with([](const Received& r) {
    if (r.done_void != nullptr) {
      r.done_void(r.data, CallbackFutureResultVoid{});
    } else {
      // The echo is not JSON, and neither are the arguments "q" and "p". Such calls succeed just
      // because the odd path parses neither the request nor the answer.
      answer_text(r, r.method + " of " + r.argument);
    }
  });
  auto engine_side = std::make_shared<EngineSideProvider>();
  // Each call by handle takes over the handle it is given, so every even case needs a fresh one.
  // All the objects share the one provider.
  const auto lend = [&] {
    return insert_object(std::make_shared<ManualDocumentProviderObject>(engine_side));
  };
  const std::string request =
      R"({"request_id":"a1","path":"/x.png","kind":"image"})";
  struct Case {
    const char* name;
    std::function<std::uint64_t()> start;
    bool buffer;
    std::int8_t code;
    std::string result;  // the answer, the declared error's message, or the failure's start
  };
  const Case kCases[] = {
      {"odd: the UI side's answer unchanged",
       [] { return engine_fn_method_foreignmanualdocumentprovider_inspect(21, make_buffer("q")); },
       true, 0, "inspect of q"},
      {"odd: a page",
       [] {
         return engine_fn_method_foreignmanualdocumentprovider_read_page(21, make_buffer("p"));
       },
       true, 0, "read_page of p"},
      {"odd: cancel",
       [] { return engine_fn_method_foreignmanualdocumentprovider_cancel(21, make_buffer("c")); },
       false, 0, ""},
      {"even: the request read and the answer written",
       [&] {
         return engine_fn_method_foreignmanualdocumentprovider_inspect(lend(),
                                                                       make_buffer(request));
       },
       true, 0, records::write_json(records::ManualInspectResult{{page("/x.png")}})},
      {"even: a refusal, declared as the reader declares it",
       [&] {
         return engine_fn_method_foreignmanualdocumentprovider_inspect(
             lend(), make_buffer(R"({"request_id":"a1","path":"/locked.pdf","kind":"pdf"})"));
       },
       true, 1, "locked"},
      {"even: a request that does not read",
       [&] {
         // The request lacks `kind`, so `read_json` fails and `text_call` settles with a Failed
         // error before the provider is reached. The reader's wording is not pinned, hence the
         // empty result.
         return engine_fn_method_foreignmanualdocumentprovider_inspect(
             lend(), make_buffer(R"({"request_id":"a1","path":"/x.png"})"));
       },
       true, 1, ""},
      {"even: the provider's error",
       [&] {
         // The expected result stays empty because the check of a declared message below assumes
         // the kind Failed, while this provider answers Unavailable.
         return engine_fn_method_foreignmanualdocumentprovider_read_page(
             lend(), make_buffer(R"({"request_id":"p","path":"/x.png","kind":"image","page":1,)"
                                 R"("recognize":false,"output_path":null,"maximum_bytes":1,)"
                                 R"("max_dimension":null})"));
       },
       true, 1, ""},
      {"even: cancel",
       [&] {
         return engine_fn_method_foreignmanualdocumentprovider_cancel(lend(), make_buffer("a1"));
       },
       false, 0, ""},
      {"even: a handle that names nothing",
       [] { return engine_fn_method_foreignmanualdocumentprovider_cancel(2, make_buffer("a1")); },
       false, 2, "Failed to convert arg 'self':"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    std::string out;
    // The call starts here and not while the table is built, so a handle is lent just when its
    // case runs.
    ASSERT_TRUE(testing::finish_future(c.start(), c.buffer, &status, &out));
    if (c.code == 0) {
      EXPECT_EQ(out, c.result);
    }
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    if (c.code == 1 && !c.result.empty()) {
      auto declared = wire::read_value<wire::FfiAnalysisError>(
          status.error_buf.data, status.error_buf.len, wire::Side::kUi, nullptr);
      ASSERT_TRUE(declared.has_value());
      EXPECT_EQ(*declared,
                (wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Failed, c.result}));
    }
    if (c.code == 2) {
      // Handle 2 fails while the arguments are converted, before any future work exists. That is
      // reported as code 2, apart from the declared errors of code 1.
      EXPECT_TRUE(text_of(status.error_buf).starts_with(c.result)) << text_of(status.error_buf);
    }
    // The status owns its error buffer, so it is dropped after the last check that reads it.
    drop_status(status);
  }
  // Every odd call gave its handle back; every even one released the engine's object.
  EXPECT_EQ(freed(), std::vector<std::uint64_t>(3, 21));
  // The odd cancel with "c" went to the UI side and the one on handle 2 reached nothing, so a
  // single id is left.
  EXPECT_EQ(engine_side->cancelled, std::vector<std::string>{"a1"});
  // Five cases lent the provider out. A count of one shows that neither their objects nor the
  // finished futures still hold it.
  EXPECT_EQ(engine_side.use_count(), 1);
}

}  // namespace
}  // namespace pellix::ffi::document_calls
