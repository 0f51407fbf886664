// Every method of the engine object under one table of hostile inputs: bent arguments answer with
// the argument's failure, a stale, forged or wrong-kind handle is refused naming self, and every
// method that declares an error answers Closed after shutdown. Runs under ASan, UBSan and TSan.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/hostile_engine.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {
namespace {

// What a row's arguments are made of. In the good mode every argument is the value the row gives
// (an id that names nothing, a well-formed record or JSON text); in the others every argument is
// bent the same way.
enum class Feed { kGood, kEmpty, kTruncated, kBadUtf8, kNullWithLength, kLyingLength, kForeign,
                  // kBadBool leaves every buffer good and bends only the flags, so it matters just
                  // for the rows that take one.
                  kBadBool };

// Makes the arguments for one call, all bent the same way, and owns whatever must outlive that
// call: the bytes behind lent views, the foreign memory and the buffers the engine refuses to
// take. Use one object per call and keep it alive until the call has returned.
class Arguments {
 public:
  explicit Arguments(Feed feed) : feed_(feed) {}
  ~Arguments() {
    // Buffers refused for their lying length are still the UI side's: give them back whole.
    for (EngineBuffer b : refused_) {
      // With the length back at the capacity the buffer is consistent again, so the engine accepts
      // it and can free it.
      b.len = b.capacity;
      drop(b);
    }
  }
  // Makes an argument that is handed over. Apart from the null, lying and foreign feeds, the
  // engine owns the result once the call is made, and nothing here frees it.
  EngineBuffer bytes(Bytes good) {
    switch (feed_) {
      case Feed::kGood:
      case Feed::kBadBool:
        return buffer_of(good);
      case Feed::kEmpty:
        return EngineBuffer{0, 0, nullptr};
      case Feed::kTruncated:
        // An empty argument stays empty, because pop_back needs at least one byte.
        if (!good.empty()) good.pop_back();
        return buffer_of(good);
      case Feed::kBadUtf8:
        // The good value is ignored. These bytes are not valid text, and where a record is
        // expected their first four bytes read as a negative length.
        return buffer_of(Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80});
      case Feed::kNullWithLength:
        // The length is larger than the capacity and there is no memory at all, so there is
        // nothing to give back afterwards.
        return EngineBuffer{4, 9, nullptr};
      case Feed::kLyingLength: {
        EngineBuffer b = buffer_of(Bytes(4, 'a'));
        // The memory is real but the length claims more than it holds: with a capacity of 4 the
        // length would be 9. A reader that trusted it would run five bytes past the end.
        b.len = b.capacity + 5;
        // The engine must refuse this buffer without freeing it, so a copy is kept for the
        // destructor.
        refused_.push_back(b);
        return b;
      }
      case Feed::kForeign:
        // The sizes are honest and the memory is readable, but the engine did not allocate it.
        // Only a check of where the pointer came from can refuse it, and freeing it would corrupt
        // the heap.
        return EngineBuffer{sizeof(foreign_), sizeof(foreign_), foreign_};
    }
    // Not reached for any Feed value, as each case above returns. It gives the function a result
    // on every path.
    return EngineBuffer{};
  }
  // The default id names nothing, so in the good feed a method gets past its argument checks and
  // then usually finds no such object.
  EngineBuffer text(std::string_view good = "no-such-id") {
    return bytes(Bytes(good.begin(), good.end()));
  }
  template <class T>
  EngineBuffer record(const T& good) {
    // Encodes the value first and bends the encoded bytes, so a truncated record lacks the last
    // byte of its last field.
    return bytes(pellix::wire::write_value(good));
  }
  // A record lent for the call: the same feeds, as a borrowed view.
  template <class T>
  EngineBytes lent(const T& good) {
    return lent_raw(pellix::wire::write_value(good));
  }
  EngineBytes lent_raw(Bytes good) {
    // The view returned below points into this stored copy. A deque does not move its elements
    // when it grows at the end, so a second lent argument leaves the first one's view valid.
    Bytes& kept = lent_.emplace_back(std::move(good));
    switch (feed_) {
      case Feed::kGood:
      case Feed::kBadBool:
        break;
      case Feed::kEmpty:
        return EngineBytes{0, nullptr};
      case Feed::kTruncated:
        // Needs at least one byte, which the callers in the table always pass.
        kept.pop_back();
        break;
      case Feed::kBadUtf8:
        kept = Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80};
        break;
      case Feed::kNullWithLength:
        return EngineBytes{9, nullptr};
      case Feed::kLyingLength:
        // A view has no capacity to contradict, so the lie about its length is a negative number
        // at a valid pointer.
        return EngineBytes{-5, kept.data()};
      case Feed::kForeign:
        // Being foreign is no fault in a lent view. As a chunk record it still fails, because it
        // starts with a string of length 2, "id", and then has just two bytes left for all the
        // other fields.
        return EngineBytes{sizeof(foreign_), foreign_};
    }
    return EngineBytes{static_cast<std::int32_t>(kept.size()), kept.data()};
  }
  // 7 is neither 0 nor 1, so it must be refused and not taken as true. Every other feed passes a
  // valid true.
  std::int8_t flag() const { return feed_ == Feed::kBadBool ? 7 : 1; }
  // Whether this feed makes every buffer argument unreadable.
  bool breaks_buffers() const {
    // The empty, truncated and ill-formed feeds are left out, since a method may accept them or
    // answer with its own error: a title cut by one letter is still a title.
    return feed_ == Feed::kNullWithLength || feed_ == Feed::kLyingLength || feed_ == Feed::kForeign;
  }

 private:
  Feed feed_;
  // Holds only the buffers with a lying length. Null and foreign ones own no engine memory.
  std::vector<EngineBuffer> refused_;
  std::deque<Bytes> lent_;
  // Laid out as a string of length 2 with two bytes after it, so the content looks plausible and
  // the origin of the memory is what gives it away in a buffer.
  std::uint8_t foreign_[8] = {0, 0, 0, 2, 'i', 'd', 0, 0};
};

// Drives an asynchronous method's future to its end and completes it into `status`.
void settle(std::uint64_t future, bool buffer_result, EngineCallStatus* status) {
  // An asynchronous method takes no status, so a refused argument or handle also comes out of its
  // future. That is why even a call expected to fail is polled to its end here before the code is
  // read.
  Drive drive;
  ASSERT_TRUE(drive.until_ready(future));
  // The flag must match what the method returns, because completing and freeing each have one
  // function for futures with a buffer and one for those without a result.
  if (buffer_result) {
    // The returned buffer is dropped unread, as the callers check only the status. The future
    // itself still needs its own free.
    drop(engine_future_complete_buffer(future, status));
    engine_future_free_buffer(future);
  } else {
    engine_future_complete_void(future, status);
    engine_future_free_void(future);
  }
}

// One row for each method. The lambdas capture nothing and so fit a plain function pointer, and
// they get the handle as a parameter so that the same row can run with good and bad handles.
struct MethodRow {
  std::string_view name;
  // call_every_method only asks whether this is above zero, that is, whether a broken buffer can
  // reach the method at all. Lent views count as well.
  int buffer_args;
  // Must be true when the row passes a.flag(), or a bad flag that was let through would go
  // unnoticed.
  bool takes_bool;
  void (*call)(std::uint64_t self, Arguments& a, EngineCallStatus* s);
};

using pellix::wire::FfiApiKeyProvider;
using pellix::wire::FfiTrackKind;
// An absent optional value. It is still encoded and bent like any other record, so the argument is
// not skipped.
const std::optional<std::string> kNoString;

// A chunk of a recording nobody made, through either push.
template <auto Push>
void push_unknown_chunk(std::uint64_t self, Arguments& a, EngineCallStatus* s) {
  // Both views are lent by the same Arguments object, which keeps the record and the 16 sample
  // bytes alive through the call. The good record is well formed, so what is left to refuse is its
  // unknown recording.
  Push(self,
       a.lent(pellix::wire::FfiAudioChunk{"no-such-id", pellix::wire::FfiAudioSource::Microphone, 1,
                                          0, 0, 48000, 1, Bytes()}),
       a.lent_raw(Bytes(16, 0)), s);
}

// Every method but shutdown and subscribe, whose handles the fixture owns.
const MethodRow kMethods[] = {
    {"analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The result is dropped without a look at the status, here and in the rows below, so a call
       // that succeeds does not leak its buffer.
       drop(engine_fn_method_enginehandle_analysis(self, a.text(), s));
     }},
    {"transcript_page", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The range is fixed and valid, which leaves the id as the only argument that can be at
       // fault.
       drop(engine_fn_method_enginehandle_transcript_page(self, a.text(), 0, 1'000'000, s));
     }},
    {"analysis_defaults", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_defaults(self, s));
     }},
    {"set_analysis_settings", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Two records are encoded separately and both bent. The optional id is present here, so its
       // encoding carries a string and not just the mark of an absent value.
       engine_fn_method_enginehandle_set_analysis_settings(
           self, a.record(std::optional<std::string>("no-such-id")),
           a.record(pellix::wire::FfiAnalysisSettings{
               true, pellix::wire::FfiTranscriptionTiming::Manual,
               pellix::wire::FfiSummaryTiming::Manual, pellix::wire::FfiRecognitionLanguage::English,
               "general", {"apple", std::nullopt, std::nullopt, pellix::wire::FfiInferenceSpeed::Standard}}),
           s);
     }},
    {"templates", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_templates(self, s));
     }},
    {"save_template", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_template(
           self, a.record(std::optional<std::string>("no-such-id")), a.text("n"), a.text("b"), s));
     }},
    {"delete_template", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_delete_template(self, a.text(), s);
     }},
    {"transcribe", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_transcribe(self, a.text(), a.flag(), s));
     }},
    {"summarize", 2, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_summarize(self, a.text(), a.text("general"), a.flag(), s));
     }},
    {"cancel_analysis", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The flag goes into the call that starts the future, yet its refusal is seen only when
       // settle completes the future.
       settle(engine_fn_method_enginehandle_cancel_analysis(self, a.text(), a.flag()), false, s);
     }},
    {"acquire_media", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_acquire_media(self, a.text(), a.record(FfiTrackKind::Mix), s));
     }},
    {"advance_clock", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_advance_clock(self, a.text(), 1, s);
     }},
    {"try_advance_clock", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_try_advance_clock(self, a.text(), 1, s);
     }},
    {"create_recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_create_recording(self, a.text("title"), s));
     }},
    {"delete_recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_delete_recording(self, a.text()), false, s);
     }},
    {"finish_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Passes true because this future yields a buffer, unlike the deletion above, which only
       // reports its status.
       settle(engine_fn_method_enginehandle_finish_input(self, a.text(), 1), true, s);
     }},
    {"interrupt_recording", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_interrupt_recording(self, a.text(), a.text("why"), s);
     }},
    {"push_audio", 1, false, push_unknown_chunk<&engine_fn_method_enginehandle_push_audio>},
    {"try_push_audio", 1, false, push_unknown_chunk<&engine_fn_method_enginehandle_try_push_audio>},
    {"recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The id is lent and not handed over, so this row uses lent_raw and the engine must not
       // free the bytes.
       drop(engine_fn_method_enginehandle_recording(self, a.lent_raw(Bytes{'i', 'd'}), s));
     }},
    {"recordings", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_recordings(self, s));
     }},
    {"recover_pending", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_recover_pending(self), false, s);
     }},
    {"release_media", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_release_media(self, a.text(), s);
     }},
    {"retry_save", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_retry_save(self, a.text()), true, s);
     }},
    {"set_source", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_source(
           self, a.text(),
           a.record(pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio, true,
                                                 true, 1, "d", "n"}),
           0, s);
     }},
    {"acquire_capture_media", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_acquire_capture_media(self, a.text(), a.flag(), s));
     }},
    {"capture_item", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_capture_item(self, a.text(), s));
     }},
    {"capture_item_page", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The good text has to be a complete request. The usual default id is not JSON and would
       // fail to parse before the method did any work.
       drop(engine_fn_method_enginehandle_capture_item_page(
           self, a.text(R"({"kinds":["audio"],"limit":10,"cursor":null})"), s));
     }},
    {"capture_items", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_capture_items(self, s));
     }},
    {"capture_items_in_parts", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       // Each part belongs to the receiver, so the callback drops it. No state is needed, so the
       // data argument is 0 and ignored.
       engine_fn_method_enginehandle_capture_items_in_parts(
           self, 1, [](std::uint64_t, EngineBuffer part, std::uint64_t) { drop(part); }, 0, s);
     }},
    {"undecided_capture_items", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_undecided_capture_items(self, s));
     }},
    {"change_screen_target", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_change_screen_target(self, a.text(), a.text("{}"), s));
     }},
    {"checkpoint_screen", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_checkpoint_screen(self, a.text(), 1), false, s);
     }},
    {"close_current_screen_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_close_current_screen_input(self, a.text(), s);
     }},
    {"create_capture_recording", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The title is plain text while the second argument is an encoded optional, so one call
       // covers both ways of reading a buffer.
       drop(engine_fn_method_enginehandle_create_capture_recording(self, a.text("t"),
                                                                   a.record(kNoString), s));
     }},
    {"discard_capture", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_discard_capture(self, a.text()), false, s);
     }},
    {"finish_screen", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_finish_screen(self, a.text(), 1, a.record(kNoString)),
              true, s);
     }},
    {"job_activity", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_job_activity(self, s));
     }},
    {"recover_captures", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_recover_captures(self), false, s);
     }},
    {"resolve_retention", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Both flags come from the same feed, so in the bad feed both are 7 and the test does not
       // tell which of them was refused.
       settle(engine_fn_method_enginehandle_resolve_retention(self, a.text(), a.flag(), a.flag()),
              false, s);
     }},
    {"resolve_media_retention", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_resolve_media_retention(self, a.text(), a.flag(), a.flag(), s);
     }},
    {"screen_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_screen_snapshot(self, a.text(), s));
     }},
    {"analyze_current_screen", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analyze_current_screen(self, a.text("{}"), a.text("{}"),
                                                                 s));
     }},
    {"analyze_current_screen_with_context", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The third text carries both of its fields, empty but present, so the good feed gives a
       // context that parses.
       drop(engine_fn_method_enginehandle_analyze_current_screen_with_context(
           self, a.text("{}"), a.text("{}"), a.text(R"({"hint":"","additional_instruction":""})"),
           s));
     }},
    {"submit_visual_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_visual_job(self, a.text("{}"), s));
     }},
    {"retry_screen_save", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_retry_screen_save(self, a.text()), true, s);
     }},
    {"save_behavior", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_behavior(self, s));
     }},
    {"set_save_behavior", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The quotes are part of the value, since the argument is a JSON string. The truncated feed
       // removes the closing one and leaves text that does not parse.
       engine_fn_method_enginehandle_set_save_behavior(self, a.text("\"ask\""), s);
     }},
    {"start_screen", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_start_screen(self, a.text("{}")), true, s);
     }},
    {"store_screen_image", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The image is encoded as a byte string with its own length in front, so the truncated feed
       // leaves a length of 8 with seven bytes behind it.
       engine_fn_method_enginehandle_store_screen_image(self, a.text(), a.record(Bytes(8, 1)), s);
     }},
    {"update_screen_settings", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_update_screen_settings(self, a.text(), a.text("{}"), s);
     }},
    {"ai_overview", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_overview(self, s));
     }},
    {"ai_overview_of", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_overview_of(self, a.text(), s));
     }},
    {"set_ai_capabilities", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_ai_capabilities(self, a.text("[]"), s);
     }},
    {"retry_visual_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_retry_visual_job(self, a.text(), s));
     }},
    {"request_cancel_visual", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_request_cancel_visual(self, a.text(), s);
     }},
    {"request_cancel_ai_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_request_cancel_ai_job(self, a.text(), s);
     }},
    {"retry_ai_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_retry_ai_job(self, a.text(), s));
     }},
    {"translation_styles", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_translation_styles(self, s));
     }},
    {"save_translation_style", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_translation_style(
           self, a.record(std::optional<std::string>("no-such-id")), a.text("n"), a.text("b"), s));
     }},
    {"delete_translation_style", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_delete_translation_style(self, a.text(), s);
     }},
    {"inference_targets", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_inference_targets(self, s));
     }},
    {"provider_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_provider_snapshot(self, a.text(), s));
     }},
    {"provider_snapshots", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_provider_snapshots(self, s));
     }},
    {"configure_provider", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The path names no file, so the good feed does not depend on a tool installed on the
       // machine that runs the test.
       engine_fn_method_enginehandle_configure_provider(self, a.text(), a.text("/no/such/tool"), s);
     }},
    {"configure_codex", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_configure_codex(self, a.text("/no/such/tool"), s);
     }},
    {"begin_provider_login", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_begin_provider_login(self, a.text()), true, s);
     }},
    {"cancel_provider_login", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Both ids are the same unknown text. They are still two separate buffers, each handed over
       // once.
       settle(engine_fn_method_enginehandle_cancel_provider_login(self, a.text(), a.text()), false, s);
     }},
    {"logout_provider", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_logout_provider(self, a.text()), false, s);
     }},
    {"refresh_provider", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_refresh_provider(self, a.text()), true, s);
     }},
    {"set_provider_api_key", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The provider is an encoded enumeration and the key is plain text. Both buffers pass to
       // the engine when the future is started, before anything is polled.
       settle(engine_fn_method_enginehandle_set_provider_api_key(
                  self, a.record(FfiApiKeyProvider::CommandCode), a.text("key")),
              false, s);
     }},
    {"set_go_api_key", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_set_go_api_key(self, a.text("key")), false, s);
     }},
    {"clear_provider_api_key", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_clear_provider_api_key(
                  self, a.record(FfiApiKeyProvider::OpenCodeGo)),
              false, s);
     }},
    {"cancel_manual_imports", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_cancel_manual_imports(self, a.text(), s);
     }},
    {"create_manual_input", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_create_manual_input(self, s));
     }},
    {"delete_manual_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_delete_manual_input(self, a.text()), false, s);
     }},
    {"import_manual_file", 4, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Four buffers are handed over in one call. When one cannot be read, the engine must still
       // release those of the others that it owns. The file does not exist, so the good feed
       // imports nothing.
       settle(engine_fn_method_enginehandle_import_manual_file(self, a.text(), a.text("n.pdf"),
                                                               a.text("\"pdf\""),
                                                               a.text("/no/such/file.pdf")),
              true, s);
     }},
    // An odd handle: the UI side's object, which the engine never reads.
    {"install_manual_document_provider", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       // The table runs this row once for each feed, so the same object number is installed again
       // and again, also after shutdown.
       engine_fn_method_enginehandle_install_manual_document_provider(self, 7, s);
     }},
    {"install_model_image_provider", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       engine_fn_method_enginehandle_install_model_image_provider(self, 9, s);
     }},
    {"manual_inputs", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_manual_inputs(self, s));
     }},
    {"manual_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_manual_snapshot(self, a.text(), s));
     }},
    {"resolve_manual_retention", 2, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Two ids and two flags in one call, so this row is checked under the broken buffer feeds
       // as well as under the bad flag.
       engine_fn_method_enginehandle_resolve_manual_retention(self, a.text(), a.text(), a.flag(),
                                                              a.flag(), s);
     }},
    {"update_manual_input", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_update_manual_input(self, a.text(), a.text("{}"), s));
     }},
    {"submit_analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_analysis(self, a.text("{}"), s));
     }},
    {"preview_analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_preview_analysis(self, a.text("{}"), s));
     }},
    {"submit_screen_frame", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_screen_frame(self, a.text("{}"), s));
     }},
    {"analysis_plan_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_plan_snapshot(self, a.text(), s));
     }},
    {"latest_analysis_plan", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_latest_analysis_plan(self, a.text(), s));
     }},
    {"analysis_plans", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_plans(self, a.text(), s));
     }},
    {"retry_plan_output", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // The output is named by a JSON string, quotes included, while the plan id before it is
       // plain text.
       drop(engine_fn_method_enginehandle_retry_plan_output(self, a.text(), a.text("\"summary\""),
                                                            s));
     }},
    {"cancel_plan_output", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_cancel_plan_output(self, a.text(), a.text("\"summary\""), s);
     }},
    {"execute_analysis_action", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_execute_analysis_action(self, a.text("{}"), s));
     }},
    {"analysis_conditions", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_conditions(self, a.text(), a.text(), s));
     }},
    {"model_catalog", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_model_catalog(self, s));
     }},
    {"ai_latency", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_latency(self, s));
     }},
    {"ai_progress", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_progress(self, a.text(), s));
     }},
    {"ai_preview_displayed", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       // Three handed-over texts and no result, so the status alone shows what happened.
       engine_fn_method_enginehandle_ai_preview_displayed(self, a.text(), a.text(), a.text(), s);
     }},
    {"ai_result_displayed", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_ai_result_displayed(self, a.text(), a.text(), s);
     }},
};

// Methods whose one argument is a text lent for the call: bytes that are not the engine's are
// any other text to them, so only a view that cannot be read is refused.
bool lends_its_text(std::string_view method) { return method == "recording"; }

// These methods have no error of their own to report, so they cannot answer Closed and are exempt
// from that check after shutdown. A new row for such a method must be added here too, or the
// shutdown test will fail for it.
bool declares_nothing(std::string_view method) {
  constexpr std::string_view kNoError[] = {"recordings", "release_media",
                                           "close_current_screen_input", "cancel_manual_imports",
                                           "ai_preview_displayed", "ai_result_displayed"};
  return std::find(std::begin(kNoError), std::end(kNoError), method) != std::end(kNoError);
}

// Calls every method once with every feed, and checks the one rule each feed has: an argument
// failure is code 2 naming the argument, anything the engine answers is code 0 or 1.
void call_every_method(const std::function<std::uint64_t()>& self, bool shut_down) {
  // Must list every Feed value, as nothing checks the two against each other. The trace prints the
  // value as a number, so "feed 3" is kBadUtf8.
  const Feed kFeeds[] = {Feed::kGood,           Feed::kEmpty,       Feed::kTruncated,
                         Feed::kBadUtf8,        Feed::kNullWithLength, Feed::kLyingLength,
                         Feed::kForeign,        Feed::kBadBool};
  for (const MethodRow& row : kMethods) {
    for (const Feed feed : kFeeds) {
      SCOPED_TRACE(std::string(row.name) + " feed " + std::to_string(static_cast<int>(feed)) +
                   (shut_down ? " after shutdown" : ""));
      // A new status for each call, so that no code or error buffer is carried over from the
      // previous feed.
      EngineCallStatus status{};
      {
        // The inner block ends this object's life once the checks are done, which returns the
        // buffers with a lying length before the next feed starts.
        Arguments arguments(feed);
        // self is a function, so the handle is asked for anew before each call.
        row.call(self(), arguments, &status);
        // Says when a refusal is certain. A foreign buffer must be refused by "analysis" but not
        // by "recording", which reads it as any text, and the bad flag counts for "transcribe" but
        // not for "analysis". The other feeds may also end in 0 or 1.
        const bool must_refuse = (arguments.breaks_buffers() && row.buffer_args > 0 &&
                                  !(feed == Feed::kForeign && lends_its_text(row.name))) ||
                                 (feed == Feed::kBadBool && row.takes_bool);
        if (must_refuse) {
          EXPECT_EQ(status.code, 2);
        }
        if (feed == Feed::kGood) {
          // Well-formed arguments must get past the conversion, so only success or a declared
          // error is allowed. This also catches a row whose good value is not really good.
          EXPECT_LE(status.code, 1) << failure_text_of(status);
          if (shut_down && !declares_nothing(row.name)) {
            // ApiError Closed, or InvalidInput for a JSON argument refused before the engine.
            ASSERT_EQ(status.code, 1);
            // The next line reads byte 3 of the error, so a shorter buffer has to stop the test
            // first.
            ASSERT_GE(status.error_buf.len, 4U);
            // A declared error starts with its four-byte variant index, high byte first, so for
            // small indexes byte 3 is the whole number.
            const std::uint8_t kind = status.error_buf.data[3];
            // Index 1 must come alone, as four bytes with no fields. Index 3 carries more, so its
            // length is left open.
            EXPECT_TRUE((kind == 1 && status.error_buf.len == 4) || kind == 3) << int{kind};
          }
        }
        // Holds for every feed, not only where a refusal was required: whenever a call answers 2,
        // it has to name an argument.
        if (status.code == 2) {
          EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg '"))
              << failure_text_of(status);
        }
        EXPECT_GE(status.code, 0);
        EXPECT_LE(status.code, 2);
      }
      drop_status(status);
    }
  }
}

TEST_F(HostileCalls, EveryMethodAnswersBentArgumentsWithTheArgumentFailureAndLeaksNothing) {
  call_every_method([this] { return self(); }, false);
}

TEST_F(HostileCalls, EveryMethodRefusesAStaleForgedOrWrongKindHandleNamingSelf) {
  EngineCallStatus status{};
  // A live handle of another kind. It shows that a method checks what a handle stands for, and not
  // merely that it exists.
  const std::uint64_t subscription = engine_fn_method_enginehandle_subscribe(self(), &status);
  ASSERT_EQ(status.code, 0);
  // Zero, a small number, the largest even number and the subscription. The forged ones are even
  // because odd numbers belong to objects of the UI side.
  const std::uint64_t kHandles[] = {0, 2, 0xFFFF'FFFF'FFFF'FFFEull, subscription};
  for (const std::uint64_t handle : kHandles) {
    for (const MethodRow& row : kMethods) {
      SCOPED_TRACE(std::string(row.name) + " handle " + std::to_string(handle));
      // All arguments are good, so the handle is the only thing at fault. Their buffers are still
      // handed over, and the engine must release them although it refuses the call.
      Arguments arguments(Feed::kGood);
      // For asynchronous rows the bad handle still yields a future that settle can drive, and
      // completing it reports the failure.
      row.call(handle, arguments, &status);
      EXPECT_EQ(status.code, 2);
      EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg 'self':"))
          << failure_text_of(status);
      drop_status(status);
    }
  }
  // Freed only after the loops, so it was alive in each wrong-kind call. Code 0 shows that none of
  // those calls released it.
  engine_fn_free_enginesubscription(subscription, &status);
  EXPECT_EQ(status.code, 0);
}

TEST_F(HostileCalls, EveryMethodThatDeclaresAnErrorAnswersClosedAfterShutdown) {
  EngineCallStatus status{};
  const std::uint64_t future = engine_fn_method_enginehandle_shutdown(self());
  // Shutdown has to be finished and not just begun. Otherwise the calls below would race with it,
  // and some could still be answered normally.
  settle(future, false, &status);
  ASSERT_EQ(status.code, 0);
  // The handle itself stays valid after shutdown, so the good feed must reach the closed engine
  // and get its declared error, not a refusal naming self. The broken feeds are still refused by
  // their argument.
  call_every_method([this] { return self(); }, true);
}

// The list in parts hands every part to the function it is given, as the receiver's to free, and
// refuses a call with no function or no bytes to a part before it reads anything.
}  // namespace
}  // namespace pellix::ffi::testing
