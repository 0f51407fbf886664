// The model image provider as the engine reaches it through the UI side's callback table: the
// frame store's synchronous answers read from the status (a broken status is a failure, never
// data), the preparation request written as its compact JSON, an answer that never comes or comes
// twice or late, and calls by handle sent to the UI side's object or to a provider living in the
// engine by the handle's parity.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/model_image_proxy.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"
#include "records/codec.h"
#include "runtime/completion.h"

namespace pellix::ffi::model_image_calls {
namespace {

using testing::buffer_of;
using testing::drop;
using testing::drop_status;
using testing::text_of;
using AnalysisE = core::AnalysisError;

using Received = testing::ScriptedCall;

// How the UI side's synchronous slots answer: the status code and its error buffer's bytes.
struct SyncAnswer {
  // Code 0 with an empty error is a success, so assigning {} makes both synchronous slots succeed
  // until a test sets something else.
  std::int8_t code = 0;
  std::vector<std::uint8_t> error;
};

// The table holds plain function pointers, so whatever the slots record or answer has to live in
// statics: the inherited script and the sync answer here. Both outlast a single test, which is why
// the fixture resets sync.
struct Scripted : testing::ScriptedSlots<Scripted> {
  static inline SyncAnswer sync;

  static void answer(EngineCallStatus* status) {
    status->code = sync.code;
    // A new buffer is made for every call because the proxy takes the one it finds in the status;
    // a buffer shared between calls would be taken twice.
    status->error_buf = sync.error.empty() ? EngineBuffer{} : buffer_of(sync.error);
  }
  static void retain_frame(std::uint64_t h, EngineBuffer owner, EngineBuffer frame,
                           EngineCallStatus* status) {
    // The texts are copied out before the buffers are dropped. Owner and frame are joined with a
    // slash, so one string shows both values and their order. The null completion pointer marks
    // the call as one already answered through its status.
    script.keep({h, "retain_frame", text_of(owner) + "/" + text_of(frame), 0, nullptr, nullptr, 0});
    drop(owner);
    drop(frame);
    answer(status);
  }
  static void release_frame(std::uint64_t h, EngineBuffer frame, EngineCallStatus* status) {
    script.keep({h, "release_frame", text_of(frame), 0, nullptr, nullptr, 0});
    drop(frame);
    answer(status);
  }
  // A string literal cannot be a template argument, but a static array can, so the two method
  // names are declared as arrays.
  static inline constexpr char kPrepare[] = "prepare";
  static inline constexpr char kCancel[] = "cancel";
  static const ForeignModelImageProviderVTable* table() {
    // The entries are matched to the table's slots by position. Prepare and cancel have the same
    // function type, so swapping them would still compile and would send each call to the other's
    // slot. The static keeps the returned address valid after this function ends.
    static const ForeignModelImageProviderVTable t{&free_handle,         &clone_handle,
                                                   &retain_frame,        &release_frame,
                                                   &void_call<kPrepare>, &void_call<kCancel>};
    return &t;
  }
};

// Synchronous calls were answered through their status already.
void answer_ok(const Received& r) {
  // The empty result carries code 0 and no error buffer, which the engine reads as success.
  if (r.done_void != nullptr) r.done_void(r.data, CallbackFutureResultVoid{});
}

class ModelImageCallbacks : public testing::ScriptedTest<Received, Scripted::script> {
 protected:
  void SetUp() override {
    register_callback_vtable_foreignmodelimageprovider(Scripted::table());
    // The first test leaves code 1 with unreadable bytes in this static. Without the reset, a
    // later test expecting a retained frame could meet that answer instead.
    Scripted::sync = {};
    ScriptedTest::SetUp();
  }
};

// Turns a completion into a return value by blocking until it runs, so it suits only calls that do
// get an answer; the abandoned call below would hang here. The promise takes one value, and a
// second completion reaching it would make set_value throw.
template <class Call>
engine::AnalysisResult<void> answered(Call call) {
  std::promise<engine::AnalysisResult<void>> promise;
  call([&](engine::AnalysisResult<void> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

// Runs one retain_frame per way a status can look, and checks which error the proxy makes of it.
// Codes 1 and 2 carry bytes to interpret, while any other non-zero code is a fault whatever its
// buffer holds.
TEST_F(ModelImageCallbacks, TheFrameStoresAnswersAreReadFromTheStatus) {
  struct Case {
    const char* name;
    SyncAnswer answer;
    std::optional<AnalysisE::Kind> kind;  // none: retained
    std::string message;                  // the start of the failure's message
  };
  const std::string broken = "\x01\x02";
  // Only the start of each message is compared. Code 7, for example, becomes a fault whose own
  // text follows the common prefix, and bytes that do not decode under code 1 end as Failed
  // instead of a partly read error.
  const Case kCases[] = {
      {"retained", {0, {}}, std::nullopt, ""},
      {"the declared error",
       {1, wire::write_value(
               wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Unavailable, "frame gone"})},
       AnalysisE::Kind::Unavailable,
       "frame gone"},
      {"an unexpected failure",
       {2, {'b', 'o', 'o', 'm'}},
       AnalysisE::Kind::Failed,
       "Unexpected callback failure: boom"},
      {"an unknown code", {7, {}}, AnalysisE::Kind::Failed, "Unexpected callback failure: "},
      {"an error that does not read",
       {1, {broken.begin(), broken.end()}},
       AnalysisE::Kind::Failed,
       "The callback's error was not readable"},
  };
  auto proxy = std::make_shared<ModelImageProviderProxy>(13);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scripted::sync = c.answer;
    const auto retained = proxy->retain_frame("item-1", "frame-7");
    if (!c.kind) {
      EXPECT_TRUE(retained) << retained.error().text();
    } else {
      // An assertion, not an expectation, because calling error() on a result that holds no error
      // is undefined.
      ASSERT_FALSE(retained);
      EXPECT_EQ(retained.error().kind(), *c.kind);
      EXPECT_TRUE(retained.error().message().starts_with(c.message)) << retained.error().message();
    }
  }
  // A release declares no error: one reported anyway is dropped, the frame counts as released.
  proxy->release_frame("frame-7");
  // The answer still set during the release was the last case's: code 1 with two unreadable bytes.
  // The proxy looks only at the code there, so the bytes are never decoded and nothing reaches the
  // caller.
  const auto received = calls();
  // Five cases and one release make six calls. Asserting the count first also keeps front() and
  // back() from touching an empty list.
  ASSERT_EQ(received.size(), std::size(kCases) + 1);
  EXPECT_EQ(received.front().argument, "item-1/frame-7");
  EXPECT_EQ(received.back().method, "release_frame");
  EXPECT_EQ(received.back().argument, "frame-7");
  proxy.reset();
  // Dropping the last reference runs the destructor, which hands the handle back through the free
  // slot; the list shows it happened exactly once.
  EXPECT_EQ(freed(), std::vector<std::uint64_t>{13});
}

// Follows one proxy through a normal answer, a double answer and an abandoned call, checking that
// each preparation completes at most once and that nothing stays pending.
TEST_F(ModelImageCallbacks, PreparationsCrossAsCompactJsonAndEndOnceWhateverTheUiSideDoes) {
  auto proxy = std::make_shared<ModelImageProviderProxy>(15);
  records::ModelImageRequest request;
  request.request_id = "image-1";
  request.frame = {"item-1", 2, 3, 4000, "frame-9"};
  request.output_path = "/library/work/image-1.png";
  request.maximum_bytes = 5'000'000;

  // Answered once: the request as it crossed.
  answer_with(answer_ok);
  ASSERT_TRUE(answered([&](auto done) { proxy->prepare(request, std::move(done)); }));
  // The text is compared character by character, so member order and spacing count too. The
  // request sets neither media_path nor max_dimension, and both must cross as explicit nulls, not
  // be left out.
  EXPECT_EQ(calls().back().argument,
            R"({"request_id":"image-1","frame":{"item_id":"item-1","epoch":2,"sequence":3,)"
            R"("time_ns":4000,"handle":"frame-9"},"media_path":null,)"
            R"("output_path":"/library/work/image-1.png","maximum_bytes":5000000,)"
            R"("max_dimension":null})");

  // Answered twice: the second completion is refused and its buffers freed.
  answer_with([](const Received& r) {
    CallbackFutureResultVoid failed{};
    failed.call_status.code = 1;
    failed.call_status.error_buf = buffer_of(wire::write_value(
        wire::FfiAnalysisError{wire::FfiAnalysisError::Kind::Failed, "too large"}));
    // The error buffer goes with this first completion, so the test does not drop it. The next
    // line reuses the same data on purpose, with a success that must not replace the failure.
    r.done_void(r.data, failed);
    r.done_void(r.data, CallbackFutureResultVoid{});
  });
  const auto twice = answered([&](auto done) { proxy->prepare(request, std::move(done)); });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), AnalysisE::failed("too large"));

  // Never answered: the engine gives the call up (its job was dropped), the UI side's late
  // answer is refused.
  answer_with(nullptr);
  {
    // The block ends the lives of the abandonment and the moved-from completion before the checks
    // that follow, leaving the recorded call as the only way back to this preparation.
    auto abandonment = std::make_shared<runtime::CallAbandonment>();
    engine::AnalysisCompletion<void> waiting(
        [](engine::AnalysisResult<void>) { ADD_FAILURE() << "an abandoned call completed"; },
        abandonment);
    proxy->prepare(request, std::move(waiting));
    // Abandoning comes after prepare, so the call is already waiting on the UI side when the
    // engine gives it up.
    abandonment->abandon();
  }
  // Checked before the late answer, so it is the abandonment that must have removed the entry. The
  // answer after it finds nothing to complete; if it did, the completion's ADD_FAILURE would fail
  // the test.
  EXPECT_EQ(pending_callback_count(), 0U);
  answer_ok(calls().back());
  proxy.reset();
  EXPECT_EQ(freed(), std::vector<std::uint64_t>{15});
}

// A provider living in the engine: keeps what it was asked, refuses frames named "gone".
struct EngineSideProvider final : engine::ForeignModelImageProvider {
  std::vector<std::string> asked;
  engine::AnalysisResult<void> retain_frame(std::string_view owner,
                                            std::string_view handle) override {
    // Recorded before the refusal, so a refused frame shows up in the list as well.
    asked.push_back("retain " + std::string(owner) + "/" + std::string(handle));
    if (handle == "gone") return std::unexpected(AnalysisE::unavailable("frame gone"));
    return {};
  }
  void release_frame(std::string_view handle) override {
    asked.push_back("release " + std::string(handle));
  }
  void prepare(records::ModelImageRequest request, engine::AnalysisCompletion<void> done) override {
    asked.push_back("prepare " + request.output_path);
    // Completes before returning, so a caller may see the result while still inside prepare.
    done({});
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    asked.push_back("cancel " + request_id);
    done({});
  }
};

// Handle 31 stands for the UI side's object throughout, and each even handle comes from lend. Both
// lists of calls go through the exported functions, so the handle's parity alone decides which
// side is reached.
TEST_F(ModelImageCallbacks,
       ACallByHandleReachesTheUiSideForAnOddHandleAndTheEnginesObjectForAnEven) {
  answer_with(answer_ok);
  auto engine_side = std::make_shared<EngineSideProvider>();
  const auto lend = [&] {
    // Each call consumes the handle it is given, so every even case needs a fresh one. All of them
    // wrap the same provider, which gathers the whole record in one place.
    return insert_object(std::make_shared<ModelImageProviderObject>(engine_side));
  };
  const std::string request = R"({"request_id":"i","frame":{"item_id":"a","epoch":0,)"
                              R"("sequence":0,"time_ns":0,"handle":"f"},"media_path":null,)"
                              R"("output_path":"/out.png","maximum_bytes":1,"max_dimension":null})";
  struct SyncCase {
    const char* name;
    std::function<void(EngineCallStatus*)> call;
    std::int8_t code;
  };
  const SyncCase kSync[] = {
      {"odd: retained by the UI side",
       [](EngineCallStatus* s) {
         engine_fn_method_foreignmodelimageprovider_retain_frame(31, make_buffer("o"),
                                                                 make_buffer("f"), s);
       },
       0},
      {"odd: released",
       [](EngineCallStatus* s) {
         engine_fn_method_foreignmodelimageprovider_release_frame(31, make_buffer("f"), s);
       },
       0},
      {"even: retained",
       [&](EngineCallStatus* s) {
         engine_fn_method_foreignmodelimageprovider_retain_frame(lend(), make_buffer("o"),
                                                                 make_buffer("f"), s);
       },
       0},
      {"even: the provider's error",
       [&](EngineCallStatus* s) {
         // The provider's own refusal is a declared error and gives code 1, whereas a handle that
         // cannot be resolved gives code 2.
         engine_fn_method_foreignmodelimageprovider_retain_frame(lend(), make_buffer("o"),
                                                                 make_buffer("gone"), s);
       },
       1},
      {"even: a handle that names nothing",
       [](EngineCallStatus* s) {
         // Handle 2 is even, so it is looked up in the engine's table, where it names no provider.
         // The call fails before its body runs.
         engine_fn_method_foreignmodelimageprovider_release_frame(2, make_buffer("f"), s);
       },
       2},
  };
  for (const SyncCase& c : kSync) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    c.call(&status);
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    drop_status(status);
  }
  struct AsyncCase {
    const char* name;
    std::function<std::uint64_t()> start;
    std::int8_t code;
  };
  // The odd case sends "q", which is not JSON, and still succeeds: the proxy passes the text on
  // unread. An even handle has its request parsed, so "{}" fails for its missing members with code
  // 1, and the provider is not called.
  const AsyncCase kAsync[] = {
      {"odd: prepared by the UI side",
       [] { return engine_fn_method_foreignmodelimageprovider_prepare(31, make_buffer("q")); }, 0},
      {"odd: cancel",
       [] { return engine_fn_method_foreignmodelimageprovider_cancel(31, make_buffer("c")); }, 0},
      {"even: the request read",
       [&] {
         return engine_fn_method_foreignmodelimageprovider_prepare(lend(), make_buffer(request));
       },
       0},
      {"even: a request that does not read",
       [&] {
         return engine_fn_method_foreignmodelimageprovider_prepare(lend(), make_buffer("{}"));
       },
       1},
      {"even: cancel",
       [&] { return engine_fn_method_foreignmodelimageprovider_cancel(lend(), make_buffer("i")); },
       0},
  };
  for (const AsyncCase& c : kAsync) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    std::string out;
    // Asserted because the status means something only once the future has finished.
    ASSERT_TRUE(testing::finish_future(c.start(), false, &status, &out));
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    drop_status(status);
  }
  // Every odd call gave its handle back; every even one released the engine's object.
  EXPECT_EQ(freed(), std::vector<std::uint64_t>(4, 31));
  // Six calls used even handles but only four entries appear: the handle naming nothing and the
  // unreadable request stopped before the provider.
  EXPECT_EQ(engine_side->asked, (std::vector<std::string>{"retain o/f", "retain o/gone",
                                                          "prepare /out.png", "cancel i"}));
  // Only the local pointer is left. A table entry or a finished future still holding the provider
  // would raise the count.
  EXPECT_EQ(engine_side.use_count(), 1);
}

}  // namespace
}  // namespace pellix::ffi::model_image_calls
