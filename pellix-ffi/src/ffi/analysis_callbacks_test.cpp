// The transcriber and summarizer as the engine reaches them through the UI side's callback
// tables: requests written as binding records, answers read back into the engine's records with
// every unreadable answer a failure of the call, calls by handle passed through unchanged, and
// every handle the constructor is given released when it is not kept.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "ffi/analysis_proxies.h"
#include "ffi/callback_calls.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::analysis_calls {
namespace {

using testing::buffer_of;
using testing::Bytes;
using testing::drop;
using testing::drop_status;
using testing::text_of;
using AnalysisE = core::AnalysisError;

using Received = testing::ScriptedCall;

// Plays the UI side: its slots record each call in the shared script and can answer it there, so a
// test can inspect the argument and choose the reply.
struct Scripted : testing::ScriptedSlots<Scripted> {
  static const ForeignTranscriberVTable* transcriber() {
    // Slots are positional. Of the five after free and clone, only the third answers with a
    // buffer, as poll does; the other four complete without a value. The table is static so that
    // the registered pointer stays valid after this function returns.
    static const ForeignTranscriberVTable t{&free_handle, &clone_handle,  &void_call<>,
                                            &void_call<>, &buffer_call<>, &void_call<>,
                                            &void_call<>};
    return &t;
  }
  static const ForeignSummarizerVTable* summarizer() {
    // The generate slot taking a progress handle needs its own recorder, because the test must be
    // able to see that handle and free it.
    static const ForeignSummarizerVTable t{&free_handle, &clone_handle, &buffer_call<>,
                                           &progress_call<>, &void_call<>};
    return &t;
  }
};

// Gives a view into the string, not a copy, so the recorded argument must outlive the pointer. The
// length has to be passed separately.
const std::uint8_t* bytes_of(const std::string& argument) {
  return reinterpret_cast<const std::uint8_t*>(argument.data());
}

// The zeroed status reports success, so whatever is wrong with the bytes has to be found by the
// side that reads them.
void answer_bytes(const Received& r, const Bytes& bytes) {
  r.done(r.data, CallbackFutureResultBuffer{buffer_of(bytes), {}});
}
// Code 1 marks an error declared by the interface, with the error record in the status buffer. A
// recorded call has either `done` or `done_void` set, and that decides which result type is sent
// back.
void answer_error(const Received& r, const wire::FfiAnalysisError& error) {
  EngineCallStatus status{1, buffer_of(wire::write_value(error))};
  if (r.done != nullptr) {
    r.done(r.data, CallbackFutureResultBuffer{{}, status});
  } else {
    r.done_void(r.data, CallbackFutureResultVoid{status});
  }
}
// A buffer call gets a successful but empty answer. That is no readable recognition update, so
// this suits only calls whose content does not matter.
void answer_ok(const Received& r) {
  if (r.done != nullptr) {
    answer_bytes(r, {});
  } else {
    r.done_void(r.data, CallbackFutureResultVoid{});
  }
}

class AnalysisCallbacks : public testing::ScriptedTest<Received, Scripted::script> {
 protected:
  // Registration is global to the process, so both tables are put in place before each test,
  // whatever an earlier test left registered.
  void SetUp() override {
    register_callback_vtable_foreigntranscriber(Scripted::transcriber());
    register_callback_vtable_foreignsummarizer(Scripted::summarizer());
    ScriptedTest::SetUp();
  }
};

// Turns one completion into a blocking wait. It works for a single call: a second set_value or a
// second get_future on the same promise throws. The completion captures `this`, so the object must
// stay alive until the answer has arrived, and get() blocks until then.
template <class T>
struct Awaited {
  std::promise<engine::AnalysisResult<T>> promise;
  auto completion() {
    return [this](engine::AnalysisResult<T> r) { promise.set_value(std::move(r)); };
  }
  engine::AnalysisResult<T> get() { return promise.get_future().get(); }
};

// `finished` is the last field and therefore the last encoded byte, which the bad-bool case
// overwrites. The values are repeated in the engine-side expectations, so both places change
// together.
wire::FfiRecognitionUpdate two_events() {
  return {{{3, 0, 4800, "hello", true}, {4, 4800, 4800, "wor", false}}, 9600, false};
}

// Runs through the proxies directly, first the request going out, then good and unreadable
// answers, then declared errors and text, and last the release of both handles.
TEST_F(AnalysisCallbacks, AnswersReachTheEngineAsItsOwnRecordsAndUnreadableOnesAsFailures) {
  auto speech = std::make_shared<TranscriberProxy>(11);
  auto summaries = std::make_shared<SummarizerProxy>(13);

  // The request crosses field by field.
  answer_with([](Received& r) { answer_ok(r); });
  Awaited<void> started;
  speech->start({"req-1", records::AudioSource::SystemAudio, records::RecognitionLanguage::English,
                 "/tmp/a.m4a", 48000},
                started.completion());
  ASSERT_TRUE(started.get());
  // Decoding as the UI side shows what that side would see: the engine's enums have become the
  // binding's own, and the path and number arrive unchanged.
  auto request = wire::read_value<wire::FfiTranscriptionRequest>(
      bytes_of(calls()[0].argument), calls()[0].argument.size(), wire::Side::kUi, nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (wire::FfiTranscriptionRequest{"req-1", wire::FfiAudioSource::SystemAudio,
                                                     wire::FfiRecognitionLanguage::English,
                                                     "/tmp/a.m4a", 48000}));

  struct Case {
    const char* name;
    Bytes answer;
    bool ok;
    std::string failure;  // the start of the failure's message
  };
  // The encoding ends with the bool `finished`, for which only 0 and 1 are readable. Writing 5
  // there leaves the rest of the record intact, so the failure can come only from that byte.
  Bytes bad_bool = wire::write_value(two_events());
  bad_bool[bad_bool.size() - 1] = 5;  // `finished`
  // The record itself is complete, and one zero byte follows it. The reader must insist on using
  // up the whole buffer, or this case would pass as two events.
  Bytes trailing = wire::write_value(two_events());
  trailing.push_back(0);
  const Case kCases[] = {
      {"two events", wire::write_value(two_events()), true, ""},
      {"a bool byte of 5", bad_bool, false, "The callback's result was not readable"},
      {"a byte left over", trailing, false, "The callback's result was not readable"},
      {"nothing", {}, false, "The callback's result was not readable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All four answers carry a success status. A failure in the last three therefore comes from
    // reading the bytes, not from an error the UI side reported.
    answer_with([&c](Received& r) { answer_bytes(r, c.answer); });
    Awaited<engine::RecognitionUpdate> polled;
    speech->poll("req-1", polled.completion());
    auto update = polled.get();
    ASSERT_EQ(update.has_value(), c.ok);
    if (c.ok) {
      ASSERT_EQ(update->events.size(), 2U);
      EXPECT_EQ(update->events[0], (engine::RecognitionEvent{3, 0, 4800, "hello", true}));
      EXPECT_EQ(update->events[1], (engine::RecognitionEvent{4, 4800, 4800, "wor", false}));
      EXPECT_EQ(update->processed_frames, 9600U);
      EXPECT_FALSE(update->finished);
    } else {
      // An unreadable answer becomes an ordinary Failed error delivered to the completion, so the
      // waiting engine still gets its one answer instead of hanging.
      EXPECT_EQ(update.error().kind(), AnalysisE::Kind::Failed);
      EXPECT_TRUE(update.error().message().starts_with(c.failure)) << update.error().message();
    }
  }

  // Errors keep their kind; the generated text comes back unchanged.
  struct ErrorCase {
    wire::FfiAnalysisError error;
    AnalysisE expected;
  };
  // Only Unavailable has a message here, so the comparison checks both that a message is kept and
  // that the other two kinds match errors made without one.
  const ErrorCase kErrors[] = {
      {{wire::FfiAnalysisError::Kind::ContextLimit, ""}, AnalysisE::context_limit()},
      {{wire::FfiAnalysisError::Kind::Cancelled, ""}, AnalysisE::cancelled()},
      {{wire::FfiAnalysisError::Kind::Unavailable, "no model"}, AnalysisE::unavailable("no model")},
  };
  for (const ErrorCase& c : kErrors) {
    answer_with([&c](Received& r) { answer_error(r, c.error); });
    Awaited<std::string> generated;
    summaries->summarize({"sum-1", "instructions", "text"}, generated.completion());
    auto text = generated.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.expected);
  }
  // Generated text travels as its raw bytes, not as an encoded record, which is why it is made
  // with make_buffer and not write_value.
  answer_with([](Received& r) { r.done(r.data, {make_buffer(std::string_view("# Notes")), {}}); });
  Awaited<std::string> generated;
  summaries->summarize({"sum-2", "instructions", "text"}, generated.completion());
  EXPECT_EQ(generated.get(), "# Notes");
  // The script still holds the earlier calls of this test, so the last entry is the one for
  // "sum-2". The engine's third field, "text", must come out as `input`.
  auto sent = wire::read_value<wire::FfiSummaryRequest>(
      bytes_of(calls().back().argument), calls().back().argument.size(), wire::Side::kUi, nullptr);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id, "sum-2");
  EXPECT_EQ(sent->instructions, "instructions");
  EXPECT_EQ(sent->input, "text");

  // Dropping the last reference to a proxy releases its UI handle. The resets run in this order
  // because the expected list, 11 then 13, is compared in order.
  speech.reset();
  summaries.reset();
  EXPECT_EQ(freed(), (std::vector<std::uint64_t>{11, 13}));
}

// A poll that never comes back is released when the engine gives it up; an answer given twice
// or after that is refused and its buffers freed.
TEST_F(AnalysisCallbacks, CallsAnsweredNeverTwiceOrAfterTheEngineGaveUpAreEachHandledOnce) {
  auto speech = std::make_shared<TranscriberProxy>(15);
  std::atomic<int> answers{0};
  // Pairs each completion with an abandonment, through which the engine can give up that one call.
  // The counter shows how many answers actually got through.
  const auto poll = [&](std::shared_ptr<runtime::CallAbandonment> abandonment) {
    speech->poll("r", engine::AnalysisCompletion<engine::RecognitionUpdate>(
                          [&](engine::AnalysisResult<engine::RecognitionUpdate>) { ++answers; },
                          std::move(abandonment)));
  };
  auto never = std::make_shared<runtime::CallAbandonment>();
  auto twice = std::make_shared<runtime::CallAbandonment>();
  auto late = std::make_shared<runtime::CallAbandonment>();
  // Nothing is scripted to answer, so all three calls stay pending. The copy taken below keeps
  // their order: index 0 is `never`, 1 is `twice` and 2 is `late`.
  poll(never);
  poll(twice);
  poll(late);
  const auto received = calls();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(pending_callback_count(), 3U);

  // The first answer settles the call and the second finds it already settled. Each has its own
  // buffer, because an answer hands its buffer over.
  answer_bytes(received[1], wire::write_value(two_events()));
  answer_bytes(received[1], wire::write_value(two_events()));
  never->abandon();
  // Giving up comes before the answer, so the error sent next must find no call waiting.
  late->abandon();
  answer_error(received[2], {wire::FfiAnalysisError::Kind::Failed, "too late"});

  // Of three answers sent, only the first for `twice` counts. One settled and two abandoned calls
  // leave none pending, and three calls make three drop notices: neither the repeated nor the late
  // answer adds a fourth.
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(pending_callback_count(), 0U);
  EXPECT_EQ(dropped().size(), 3U);
  // A summarizer table without its slot fails the call as the interface's own failure.
  register_callback_vtable_foreignsummarizer(nullptr);
  Awaited<std::string> refused;
  SummarizerProxy(17).summarize({"s", "", ""}, refused.completion());
  auto result = refused.get();
  ASSERT_FALSE(result);
  // The engine's method is called summarize but the slot it needs is generate, so the message
  // names the slot.
  EXPECT_EQ(result.error().message(), unregistered_text("ForeignSummarizer", "generate"));
  register_callback_vtable_foreignsummarizer(Scripted::summarizer());
  speech.reset();
}

TEST_F(AnalysisCallbacks, ACallByHandleReachesTheUiSideAndReturnsItsAnswerUnchanged) {
  // One responder serves every case. It tells calls apart by whether they expect a buffer and by
  // handle: 21 is used for the transcriber and 23 for the summarizer.
  answer_with([](Received& r) {
    // The UI side receives a progress reference of its own and has to free it, apart from the one
    // the caller handed over.
    if (r.progress != 0) {
      EngineCallStatus status{};
      engine_fn_free_ffigenerationprogress(r.progress, &status);
      EXPECT_EQ(status.code, 0);
    }
    if (r.done == nullptr) {
      answer_ok(r);
    } else if (r.handle == 21) {
      answer_bytes(r, wire::write_value(two_events()));
    } else {
      r.done(r.data, {make_buffer(std::string_view("summary text")), {}});
    }
  });
  const auto text = [](std::string_view t) { return make_buffer(t); };
  const auto record = [](const auto& value) { return buffer_of(wire::write_value(value)); };
  // Makes a fresh progress handle for each call, because the export consumes the reference it is
  // given.
  const auto lend = [] {
    return insert_object(std::make_shared<GenerationProgressObject>(nullptr));
  };
  const wire::FfiSummaryRequest summary{
      "s1", wire::FfiRecognitionLanguage::English, "task", "instructions", "input", true, 512};
  struct Case {
    const char* name;
    // The call is kept as a function so that its buffers and handles are created only when the
    // case runs; the export takes ownership of them. `code` is 0 for success and 2 for an argument
    // that does not convert, and `result` is compared only for 0.
    std::function<std::uint64_t()> start;
    bool buffer;
    std::int8_t code;
    Bytes result;
  };
  // The poll answer is decoded into the engine's record and encoded again on its way through. Byte
  // equality with this value shows that the round trip loses nothing.
  const Bytes events = wire::write_value(two_events());
  const Bytes summary_text{'s', 'u', 'm', 'm', 'a', 'r', 'y', ' ', 't', 'e', 'x', 't'};
  const Case kCases[] = {
      {"start",
       [&] {
         return engine_fn_method_foreigntranscriber_start(
             21, record(wire::FfiTranscriptionRequest{"r", wire::FfiAudioSource::Microphone,
                                                      wire::FfiRecognitionLanguage::English,
                                                      std::nullopt, 0}));
       },
       false,
       0,
       {}},
      {"append",
       [&] {
         return engine_fn_method_foreigntranscriber_append(
             21, record(wire::FfiRecognitionAudio{"r", 0, 1, Bytes(8, 0)}));
       },
       false,
       0,
       {}},
      {"poll", [&] { return engine_fn_method_foreigntranscriber_poll(21, text("r")); }, true, 0,
       events},
      {"finish_input",
       [&] { return engine_fn_method_foreigntranscriber_finish_input(21, text("r")); },
       false,
       0,
       {}},
      {"cancel",
       [&] { return engine_fn_method_foreigntranscriber_cancel(21, text("r")); },
       false,
       0,
       {}},
      {"generate", [&] { return engine_fn_method_foreignsummarizer_generate(23, record(summary)); },
       true, 0, summary_text},
      {"generate_with_progress",
       [&] {
         return engine_fn_method_foreignsummarizer_generate_with_progress(23, record(summary),
                                                                          lend());
       },
       true, 0, summary_text},
      {"summarizer cancel",
       [&] { return engine_fn_method_foreignsummarizer_cancel(23, text("s1")); },
       false,
       0,
       {}},
      {"a request with a byte too many",
       [&] {
         // The extra byte makes the request fail to convert, so the UI object's generate is not
         // called. The proxy has been made by then, so handle 23 is still released.
         Bytes bytes = wire::write_value(summary);
         bytes.push_back(1);
         return engine_fn_method_foreignsummarizer_generate(23, buffer_of(bytes));
       },
       true,
       2,
       {}},
      {"a progress handle that names nothing",
       [&] {
         // The request is readable here, so the failure comes from the progress handle, which
         // names no live object.
         return engine_fn_method_foreignsummarizer_generate_with_progress(23, record(summary), 2);
       },
       true,
       2,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    std::string out;
    // Drives the future to its end and collects status and value. Conversion failures also arrive
    // this way, since these exports have no status parameter to report through.
    ASSERT_TRUE(testing::finish_future(c.start(), c.buffer, &status, &out));
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    if (c.code == 0) {
      EXPECT_EQ(out, std::string(c.result.begin(), c.result.end()));
    }
    if (c.code == 2) {
      EXPECT_TRUE(text_of(status.error_buf).starts_with("Failed to convert arg '"));
    }
    drop_status(status);
  }
  // Every call took its own reference to the UI object and gave it back.
  EXPECT_EQ(freed().size(), std::size(kCases));
}

// The UI side frees a by-handle call's future, or completes it first, while its own object has
// not answered: the engine stops waiting, so the object gets its drop notice, once, and its late
// answer is ignored.
TEST_F(AnalysisCallbacks, ACallByHandleGivenUpByTheUiSideGetsItsDropNoticeOnce) {
  const auto text = [](std::string_view t) { return make_buffer(t); };
  const auto record = [](const auto& value) { return buffer_of(wire::write_value(value)); };
  const wire::FfiSummaryRequest summary{
      "s1", wire::FfiRecognitionLanguage::English, "task", "instructions", "input", true, 512};
  // `buffer` has to match the kind of future the export creates, because completing and freeing
  // use different functions for buffer and void futures.
  struct Case {
    std::function<std::uint64_t()> start;
    bool buffer;
  };
  const Case kCases[] = {
      {[&] {
        return engine_fn_method_foreigntranscriber_start(
            21, record(wire::FfiTranscriptionRequest{"r", wire::FfiAudioSource::Microphone,
                                                     wire::FfiRecognitionLanguage::English,
                                                     std::nullopt, 0}));
       },
       false},
      {[&] {
         return engine_fn_method_foreigntranscriber_append(
             21, record(wire::FfiRecognitionAudio{"r", 0, 1, Bytes(8, 0)}));
       },
       false},
      {[&] { return engine_fn_method_foreigntranscriber_poll(21, text("r")); }, true},
      {[&] { return engine_fn_method_foreigntranscriber_finish_input(21, text("r")); }, false},
      {[&] { return engine_fn_method_foreigntranscriber_cancel(21, text("r")); }, false},
      {[&] { return engine_fn_method_foreignsummarizer_generate(23, record(summary)); }, true},
      {[&] {
         return engine_fn_method_foreignsummarizer_generate_with_progress(
             23, record(summary),
             insert_object(std::make_shared<GenerationProgressObject>(nullptr)));
       },
       true},
      {[&] { return engine_fn_method_foreignsummarizer_cancel(23, text("s1")); }, false},
  };
  // Each call is given up in two ways: freed while pending, or completed early and then freed.
  // Eight calls in two rounds make sixteen, and each must get exactly one notice.
  for (const bool completed_first : {false, true}) {
    for (const Case& c : kCases) {
      const std::size_t before = calls().size();
      const std::uint64_t future = c.start();
      testing::Drive drive;
      // After one poll the call must have reached the UI object. Without that, freeing the future
      // would test nothing, as there would be no waiting object to notify.
      drive.poll(future);
      ASSERT_EQ(calls().size(), before + 1);
      const Received call = calls().back();
      // `data` identifies the call. The last notice so far may belong to an earlier case, but it
      // must not be for this one while its future is still held.
      EXPECT_TRUE(dropped().empty() || dropped().back() != call.data);
      if (completed_first) {
        EngineCallStatus status{};
        if (c.buffer) {
          engine_future_complete_buffer(future, &status);
        } else {
          engine_future_complete_void(future, &status);
        }
        // Completing a future that has no result yet reports code 3, cancelled, and not success or
        // an error. The future still has to be freed afterwards.
        EXPECT_EQ(status.code, 3);
      }
      if (c.buffer) {
        engine_future_free_buffer(future);
      } else {
        engine_future_free_void(future);
      }
      // The notice must have arrived by the time the free returns, and no callback may still be
      // registered as pending.
      ASSERT_FALSE(dropped().empty());
      EXPECT_EQ(dropped().back(), call.data);
      EXPECT_EQ(pending_callback_count(), 0U);
    }
  }
  const auto received = calls();
  EXPECT_EQ(dropped().size(), received.size());
  // The answers that come after are ignored and their buffers freed; no notice comes twice.
  for (const Received& r : received) {
    // A call that was given up still leaves its progress reference with the UI side, which frees
    // it before answering late.
    if (r.progress != 0) {
      EngineCallStatus status{};
      engine_fn_free_ffigenerationprogress(r.progress, &status);
    }
    answer_ok(r);
  }
  // The count is the same as before the late answers, so none of them brought a second notice.
  EXPECT_EQ(dropped().size(), received.size());
}

// The constructor owns the handles from the moment it is called: what it does not keep is
// released on every path, what it keeps is released with the engine.
TEST_F(AnalysisCallbacks, TheConstructorReleasesEveryHandleItDoesNotKeep) {
  // Completes each call before returning, so nothing in this test waits on the codec. It drops the
  // argument buffer first, because the callee owns it.
  struct AtOnceCodec {
    static void ok(std::uint64_t, EngineBuffer a, CallbackCompletionVoid done, std::uint64_t d,
                   CallbackDropNotice*) {
      drop(a);
      done(d, CallbackFutureResultVoid{});
    }
  };
  // Release goes through the scripted slot, so the codec's handle 31 shows up in freed() beside
  // the transcriber's 33 and the summarizer's 35.
  static const ForeignAudioCodecVTable kCodec{&Scripted::free_handle,
                                              &Scripted::clone_handle,
                                              &AtOnceCodec::ok,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              &AtOnceCodec::ok,
                                              nullptr,
                                              nullptr};
  register_callback_vtable_foreignaudiocodec(&kCodec);
  // mkdtemp replaces the X's in place, so the name has to be a writable array and not a string
  // literal.
  char name[] = "/tmp/pellix-ffi-analysis-XXXXXX";
  const std::string dir = mkdtemp(name);
  const auto config = [&](std::string directory) {
    return wire::write_value(
        wire::FfiEngineConfig{std::move(directory), wire::FfiAppEnvironment::Dev});
  };
  // The transcriber and summarizer are passed as encoded optionals, while the codec handle is
  // passed to the constructor as a bare number.
  const auto handle = [](std::uint64_t h) {
    return wire::write_value(std::optional<wire::CallbackHandle>(wire::CallbackHandle{h}));
  };
  // The arguments are kept as encoded bytes so that a case can supply ones that do not read.
  struct Case {
    const char* name;
    Bytes config;
    Bytes transcriber;
    Bytes summarizer;
    std::int8_t code;
  };
  // The first two cases fail while arguments are converted, code 2. The third reads everything and
  // then fails to open the library, which is the declared error, code 1. Together they stop the
  // constructor at different points after it has taken the handles.
  const Case kCases[] = {
      {"a config that does not read", Bytes{1, 2}, handle(33), handle(35), 2},
      {"a summarizer that does not read", config(dir), handle(33), Bytes{7}, 2},
      {"a library that cannot open", config("/proc/no/such/library"), handle(33), handle(35), 1},
      {"an engine that opens", config(dir), handle(33), handle(35), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing the script makes freed() count this case alone; otherwise the releases of the
    // previous case would be mixed in.
    Scripted::script.clear();
    EngineCallStatus status{};
    const std::uint64_t engine = engine_fn_constructor_enginehandle_new(
        buffer_of(c.config), 31, buffer_of(c.transcriber), buffer_of(c.summarizer), &status);
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    drop_status(status);
    auto released = freed();
    // Sorted because the test fixes which handles are released, not in what order.
    std::ranges::sort(released);
    if (c.code != 0) {
      EXPECT_EQ(engine, 0U);
      // A one-byte summarizer is the unreadable one. It carries no handle, so only 31 and 33 can
      // be released; in the other failing cases 35 was readable and must be released too.
      const std::vector<std::uint64_t> all = c.summarizer.size() == 1
                                                 ? std::vector<std::uint64_t>{31, 33}
                                                 : std::vector<std::uint64_t>{31, 33, 35};
      EXPECT_EQ(released, all);
      continue;
    }
    // An engine that opened keeps all three handles, so none may be released before it is shut
    // down and freed.
    EXPECT_TRUE(released.empty());
    // The shutdown call uses up the reference it is given, so it gets a clone. The original handle
    // stays valid for the free below.
    const std::uint64_t shutdown =
        engine_fn_method_enginehandle_shutdown(engine_fn_clone_enginehandle(engine, &status));
    ASSERT_TRUE(testing::finish_future(shutdown, false, &status, nullptr));
    engine_fn_free_enginehandle(engine, &status);
    EXPECT_EQ(status.code, 0);
    // Shutdown has finished and the last handle is freed, so the engine must have let go of all
    // three objects by now.
    released = freed();
    std::ranges::sort(released);
    EXPECT_EQ(released, (std::vector<std::uint64_t>{31, 33, 35}));
  }
  // The codec registration outlasts this test, so it is taken back. The directory is removed only
  // after the engine using it is gone.
  register_callback_vtable_foreignaudiocodec(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellix::ffi::analysis_calls
