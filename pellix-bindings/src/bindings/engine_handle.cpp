/*
 * Turns calls made on the UI side into engine calls, through three paths. Blocking methods with a
 * declared error go through `api_call` and hand back an `ApiResult`; methods without one go
 * through `engine_call_infallible`, where a failure stops the process; asynchronous ones go
 * through `call_async` and answer through `done`. Engine methods are given a fresh handle from
 * `clone_handle`, while `handle_` itself goes only to the clone and free entries. Arguments are
 * lowered inside the call's lambda, after the interface check; the methods that take callback
 * objects lower those earlier and therefore run `require_interface` themselves.
 */
#include "bindings/engine_handle.h"

#include "bindings/callback_interface.h"
#include "bindings/engine_call.h"
#include "bindings/engine_future.h"

namespace pellix::bindings {
namespace {

// Turns the buffer of a finished call into a value. `lift` is given the call's own failure type,
// so its result is returned as it stands, and a buffer that does not read comes back as a
// `BindingInternalError` inside that failure. The buffer is freed whether or not it reads, so the
// caller must not touch it again.
template <class T>
ApiResult<T> lifted(ApiResult<EngineBuffer> buffer) {
  // On a failed call there is no result buffer to lift, and `status_failure` has already dealt
  // with the error buffer, so only the error moves on.
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return lift<T, CallFailure<ApiError>>(*buffer);
}

// The string form of `lifted`. A top-level string is bare text without a record around it, so it
// goes through `lift_string`, which repairs ill-formed UTF-8 instead of failing. The only errors
// that come out are therefore those of the call itself.
ApiResult<std::string> lifted_string(ApiResult<EngineBuffer> buffer) {
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return lift_string(*buffer);
}

// Fixes the declared error to `ApiError`: status 1 is read as an `ApiError` from the error buffer,
// status 2 becomes an engine panic with its text, and an unknown code becomes an internal error.
// The lambda must return what the C entry returns, since that type decides between a value and a
// void result.
template <class F>
auto api_call(F&& f) {
  return engine_call<ApiError>(std::forward<F>(f));
}

// Absent: the one byte 0; present: 1 and the object's new handle.
template <class Interface>
EngineBuffer lower_optional_callback(std::shared_ptr<Interface> object) {
  std::optional<wire::CallbackHandle> value;
  // `lower_callback` runs only for a present object, so a null one takes no handle and reaches the
  // engine as absence. `lower` then calls into the engine outside `engine_call`, which is why
  // callers run `require_interface` first.
  if (object) value = wire::CallbackHandle{lower_callback(std::move(object))};
  return lower(value);
}

// A source's audio is lowered every 10 ms: this thread keeps the record's storage between
// chunks, so lowering one allocates nothing, and the samples are lent where the caller holds
// them; the engine reads both in place, for the length of the call. A record far beyond the
// usual size does not keep what it grew.
class PushedAudioLender {
 public:
  // Two views that own nothing. `chunk` points into the lender's writer and `pcm_f32_le` into the
  // caller's samples, so both are good only until the next `lend`, a `trim`, or a change to the
  // caller's vector.
  struct Lent {
    EngineBytes chunk;
    EngineBytes pcm_f32_le;
  };
  // Builds the record without its samples and returns it beside a view of them. Fields are copied
  // one by one because assigning the whole chunk would copy the samples as well. A field added to
  // `FfiAudioChunk` has to be added here too, or the engine would read whatever value `header_`
  // still holds.
  Lent lend(const FfiAudioChunk& chunk) {
    // `assign` writes into the string's existing storage, so an id no longer than an earlier one
    // needs no allocation.
    header_.recording_id.assign(chunk.recording_id);
    header_.source = chunk.source;
    header_.epoch = chunk.epoch;
    header_.sequence = chunk.sequence;
    header_.start_time_ns = chunk.start_time_ns;
    header_.sample_rate = chunk.sample_rate;
    header_.channels = chunk.channels;
    // `clear` drops the previous record but keeps the capacity. Without it the new record would be
    // written after the old one, and the engine would read the old one first.
    writer_.bytes().clear();
    wire::write_value(writer_, header_);
    return Lent{view(writer_.bytes()), view(chunk.pcm_f32_le)};
  }
  // Gives storage back after an unusually large record. It may run only once the engine call has
  // returned, because it can free the bytes that `Lent::chunk` points to.
  void trim() {
    constexpr std::size_t kKeptBytes = 64 * 1024;
    // Swapping with an empty temporary really frees the memory, which `clear` would not do. The
    // test is on capacity, not size: 65,536 bytes are kept, 65,537 are let go, and the next `lend`
    // then allocates afresh.
    if (writer_.bytes().capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(writer_.bytes());
    if (header_.recording_id.capacity() > kKeptBytes) std::string().swap(header_.recording_id);
  }

 private:
  // Beyond the view's 31 bits nothing is lent: the engine refuses what it then cannot read, as
  // it refuses any other malformed chunk.
  static EngineBytes view(const std::vector<std::uint8_t>& bytes) {
    // The length travels as a signed 32-bit number. A size of 2,147,483,648 would become
    // -2,147,483,648 in the cast below, so such a vector is replaced by an empty view before it
    // gets there.
    if (bytes.size() > wire::kMaxWireLength) return EngineBytes{0, nullptr};
    return EngineBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()};
  }

  FfiAudioChunk header_;  // its samples stay empty
  wire::Writer writer_;
};

// Lends the chunk to `push` (one of the C push entries) and reads its accepted flag.
template <class Push>
ApiResult<bool> push_lent_audio(const FfiAudioChunk& chunk, Push push) {
  // One lender per thread needs no lock, and no other thread can overwrite a record while the
  // engine reads it. `Push` is a different lambda type in `push_audio` and `try_push_audio`, so
  // each has its own instance of this function, and a thread that uses both keeps two lenders.
  thread_local PushedAudioLender lender;
  const auto lent = lender.lend(chunk);
  auto accepted =
      api_call([&](EngineCallStatus* s) { return push(lent.chunk, lent.pcm_f32_le, s); });
  // Runs after the engine has finished reading and before the result is looked at, so an oversized
  // record is let go after a failed call as well.
  lender.trim();
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // Three outcomes stay apart: an error means the call failed, false means it succeeded with a
  // flag of 0, and true means any other flag. A caller that tests only for an error misses chunks
  // that were not accepted.
  return *accepted != 0;
}

}  // namespace

// --- EngineSubscription ------------------------------------------------------------------------

EngineSubscription::~EngineSubscription() {
  // Frees the handle this object owns. A `next` still pending was started on a clone, not on this
  // handle. There is nobody to report an error to in a destructor, so a failed free stops the
  // process.
  engine_call_infallible([&](EngineCallStatus* s) { engine_fn_free_enginesubscription(handle_, s); });
}

// Makes a further handle to the same engine object for one method call. It is an engine call with
// a status of its own, so it can run while the arguments of another call are being built without
// touching that call's status.
std::uint64_t EngineSubscription::clone_handle() const {
  return engine_call_infallible(
      [&](EngineCallStatus* s) { return engine_fn_clone_enginesubscription(handle_, s); });
}

// Asks for one event; a caller that wants the following one has to call again. An empty optional
// is an ordinary answer and is passed on. `done` may run on an engine thread, or on the caller's
// own before `next` returns if the future is ready at once, so the caller must not hold a lock
// that `done` also takes.
void EngineSubscription::next(std::move_only_function<void(std::optional<FfiEngineEvent>)> done) {
  call_async<std::optional<FfiEngineEvent>, std::monostate>(
      [&] { return engine_fn_method_enginesubscription_next(clone_handle()); },
      [done = std::move(done)](auto result) mutable {
        // The call declares no error and `done` has no place for one, so a failure ends here.
        // After this check the result can be read without a test.
        if (!result) fatal("EngineSubscription.next failed: " + result.error().text());
        done(std::move(*result));
      });
}

// Closes the subscription in the engine but leaves `handle_` alone; the destructor still frees it.
// Calling this is therefore no substitute for destroying the object.
void EngineSubscription::close() {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginesubscription_close(clone_handle(), s);
  });
}

// --- EngineHandle: lifecycle -------------------------------------------------------------------

ApiResult<std::unique_ptr<EngineHandle>> EngineHandle::create(
    const FfiEngineConfig& config, std::shared_ptr<ForeignAudioCodec> codec,
    std::shared_ptr<ForeignTranscriber> transcriber,
    std::shared_ptr<ForeignSummarizer> summarizer) {
  // The callback lowerings below reach the engine before `api_call` makes its own check, so the
  // check has to pass here first.
  require_interface();
  // The codec travels as a bare handle, which has no form for "absent". The transcriber and the
  // summarizer go as optional values and may be null.
  const std::uint64_t codec_handle = lower_callback(std::move(codec));
  const EngineBuffer speech = lower_optional_callback(std::move(transcriber));
  const EngineBuffer summaries = lower_optional_callback(std::move(summarizer));
  // The three callback arguments are built before this call and used by it once. Only the
  // configuration is lowered inside, where the check in `engine_call` has already run.
  auto handle = api_call([&](EngineCallStatus* s) {
    return engine_fn_constructor_enginehandle_new(lower(config), codec_handle, speech, summaries,
                                                  s);
  });
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The new object takes over the handle, and its destructor frees it. On the error path above no
  // object is made, so no destructor runs for a handle that was never given out.
  return std::make_unique<EngineHandle>(*handle);
}

// Only frees the handle; it does not call `shutdown`. A caller that needs the outcome of a
// shutdown has to start it and wait for its `done` before destroying the object.
EngineHandle::~EngineHandle() {
  engine_call_infallible([&](EngineCallStatus* s) { engine_fn_free_enginehandle(handle_, s); });
}

// Works as in `EngineSubscription`: each method call below passes a clone, so an asynchronous call
// does not depend on `handle_` once it has started. A failed clone stops the process, even inside
// a method that otherwise reports errors.
std::uint64_t EngineHandle::clone_handle() const {
  return engine_call_infallible(
      [&](EngineCallStatus* s) { return engine_fn_clone_enginehandle(handle_, s); });
}

// Returns once the future has been started; the outcome arrives through `done`. The lambda can
// capture by reference because `call_async` runs it before returning. `handle_` stays owned by
// this object and is still freed by the destructor.
void EngineHandle::shutdown(ApiDone<void> done) {
  call_async<void, ApiError>([&] { return engine_fn_method_enginehandle_shutdown(clone_handle()); },
                             std::move(done));
}

// The subscription gets a handle of its own, separate from this object's, and frees it itself. No
// error is declared, so the caller never receives null: a failure stops the process.
std::unique_ptr<EngineSubscription> EngineHandle::subscribe() {
  const std::uint64_t handle = engine_call_infallible(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_subscribe(clone_handle(), s); });
  return std::make_unique<EngineSubscription>(handle);
}

// --- EngineHandle: audio analysis --------------------------------------------------------------

ApiResult<FfiAnalysisSnapshot> EngineHandle::analysis(std::string_view recording_id) {
  return lifted<FfiAnalysisSnapshot>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analysis(clone_handle(), lower_string(recording_id), s);
  }));
}

// Offset and limit pass through unchecked, so their limits are for the engine to judge, and a
// refusal arrives as the `ApiError`.
ApiResult<FfiTranscriptPage> EngineHandle::transcript_page(std::string_view run_id,
                                                           std::uint64_t offset,
                                                           std::uint64_t limit) {
  return lifted<FfiTranscriptPage>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_transcript_page(clone_handle(), lower_string(run_id),
                                                         offset, limit, s);
  }));
}

ApiResult<FfiAnalysisSettings> EngineHandle::analysis_defaults() {
  return lifted<FfiAnalysisSettings>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analysis_defaults(clone_handle(), s);
  }));
}

// The optional id goes through `lower`, which writes a value together with whether it is present.
// Plain text goes through `lower_string` as bare bytes. The two forms are not interchangeable: the
// engine entry expects the one that matches the argument's type.
ApiResult<void> EngineHandle::set_analysis_settings(std::optional<std::string> recording_id,
                                                    const FfiAnalysisSettings& settings) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_set_analysis_settings(clone_handle(), lower(recording_id),
                                                        lower(settings), s);
  });
}

ApiResult<std::vector<FfiSummaryTemplate>> EngineHandle::templates() {
  return lifted<std::vector<FfiSummaryTemplate>>(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_templates(clone_handle(), s); }));
}

// The optional `id` needs `lower`, while the name and the body are bare text. The answer is the
// template as the engine holds it after the call, so a caller should take its values from there
// and not from the arguments.
ApiResult<FfiSummaryTemplate> EngineHandle::save_template(std::optional<std::string> id,
                                                          std::string_view name,
                                                          std::string_view body) {
  return lifted<FfiSummaryTemplate>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_save_template(clone_handle(), lower(id),
                                                       lower_string(name), lower_string(body), s);
  }));
}

ApiResult<void> EngineHandle::delete_template(std::string_view id) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_delete_template(clone_handle(), lower_string(id), s);
  });
}

// Blocks only for the engine call and returns the run as it stood then. The flag crosses the C
// interface as a number, hence the explicit 1 or 0.
ApiResult<wire::FfiTranscriptionRun> EngineHandle::transcribe(std::string_view recording_id,
                                                              bool retry) {
  return lifted<wire::FfiTranscriptionRun>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_transcribe(clone_handle(), lower_string(recording_id),
                                                    retry ? 1 : 0, s);
  }));
}

ApiResult<wire::FfiSummaryJob> EngineHandle::summarize(std::string_view recording_id,
                                                       std::string_view template_id, bool retry) {
  return lifted<wire::FfiSummaryJob>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_summarize(clone_handle(), lower_string(recording_id),
                                                   lower_string(template_id), retry ? 1 : 0, s);
  }));
}

// Unlike `transcribe` and `summarize`, this answers through `done`. The id is lowered while the
// future is being started, so the text behind the view need not outlive this call.
void EngineHandle::cancel_analysis(std::string_view recording_id, bool summary,
                                   ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_cancel_analysis(
            clone_handle(), lower_string(recording_id), summary ? 1 : 0);
      },
      std::move(done));
}

// --- EngineHandle: recordings ------------------------------------------------------------------

ApiResult<FfiMediaLease> EngineHandle::acquire_media(std::string_view id, FfiTrackKind kind) {
  return lifted<FfiMediaLease>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_acquire_media(clone_handle(), lower_string(id), lower(kind),
                                                       s);
  }));
}

ApiResult<void> EngineHandle::advance_clock(std::string_view recording_id,
                                            std::uint64_t elapsed_ns) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_advance_clock(clone_handle(), lower_string(recording_id),
                                                elapsed_ns, s);
  });
}

// Differs from `advance_clock` only in the engine entry it calls. Success carries no value here,
// unlike `try_push_audio`, so anything the engine wants to report has to come as an error.
ApiResult<void> EngineHandle::try_advance_clock(std::string_view recording_id,
                                                std::uint64_t elapsed_ns) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_try_advance_clock(clone_handle(), lower_string(recording_id),
                                                    elapsed_ns, s);
  });
}

ApiResult<FfiRecordingSnapshot> EngineHandle::create_recording(std::string_view title) {
  return lifted<FfiRecordingSnapshot>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_create_recording(clone_handle(), lower_string(title), s);
  }));
}

void EngineHandle::delete_recording(std::string_view id, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] { return engine_fn_method_enginehandle_delete_recording(clone_handle(), lower_string(id)); },
      std::move(done));
}

// The snapshot comes back as a buffer, which `call_async` lifts before `done` runs. A buffer that
// does not read reaches `done` as an error, so `done` is called in that case too.
void EngineHandle::finish_input(std::string_view recording_id, std::uint64_t end_ns,
                                ApiDone<FfiRecordingSnapshot> done) {
  call_async<FfiRecordingSnapshot, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_finish_input(clone_handle(), lower_string(recording_id),
                                                          end_ns);
      },
      std::move(done));
}

ApiResult<void> EngineHandle::interrupt_recording(std::string_view recording_id,
                                                  std::string_view reason) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_interrupt_recording(clone_handle(), lower_string(recording_id),
                                                      lower_string(reason), s);
  });
}

// The record and the samples are lent, not lowered, so there is no buffer to free afterwards. The
// chunk must stay unchanged until this returns.
ApiResult<bool> EngineHandle::push_audio(const FfiAudioChunk& chunk) {
  return push_lent_audio(chunk, [&](EngineBytes record, EngineBytes pcm, EngineCallStatus* s) {
    return engine_fn_method_enginehandle_push_audio(clone_handle(), record, pcm, s);
  });
}

// Shares the lending path of `push_audio` and differs only in the C entry. Changes to the record
// or to how the flag is read belong in `push_lent_audio`, so that both stay alike.
ApiResult<bool> EngineHandle::try_push_audio(const FfiAudioChunk& chunk) {
  return push_lent_audio(chunk, [&](EngineBytes record, EngineBytes pcm, EngineCallStatus* s) {
    return engine_fn_method_enginehandle_try_push_audio(clone_handle(), record, pcm, s);
  });
}

// The id is lent, so no engine buffer is made for it. This works because the call is blocking and
// the caller's text outlives it. An asynchronous method could not do the same: its view might be
// gone before the engine is done.
ApiResult<FfiRecordingSnapshot> EngineHandle::recording(std::string_view id) {
  return lifted<FfiRecordingSnapshot>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_recording(clone_handle(), lend_string(id), s);
  }));
}

std::vector<FfiRecordingSnapshot> EngineHandle::recordings() {
  return recordings_as<FfiRecordingSnapshot>();
}

// Gives the raw listing to `read`, so the caller chooses the type that is built from it. The bytes
// belong to the engine and are freed as soon as `read` returns, so whatever it builds must own its
// data.
void EngineHandle::read_recordings(const ReadListing& read) {
  const EngineBuffer buffer = engine_call_infallible(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_recordings(clone_handle(), s); });
  wire::ReadError error;
  const bool value = read(buffer.data, static_cast<std::size_t>(buffer.len), error);
  // Freed before the outcome is examined, so a good and a bad read share one free. After this line
  // `buffer.data` must not be used.
  free_engine_buffer(buffer);
  // The signature has no error to return, so bytes that do not read stop the process, just like a
  // failed call above.
  if (!value)
    fatal("EngineHandle.recordings answered a value that does not read: " +
          BindingInternalError::from(error).description());
}

void EngineHandle::recover_pending(ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] { return engine_fn_method_enginehandle_recover_pending(clone_handle()); }, std::move(done));
}

// Returns nothing and reports nothing: any status other than 0 stops the process.
void EngineHandle::release_media(std::string_view lease_id) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_release_media(clone_handle(), lower_string(lease_id), s);
  });
}

void EngineHandle::retry_save(std::string_view id, ApiDone<FfiRecordingSnapshot> done) {
  call_async<FfiRecordingSnapshot, ApiError>(
      [&] { return engine_fn_method_enginehandle_retry_save(clone_handle(), lower_string(id)); },
      std::move(done));
}

// The source state is a record and is written through `lower`. The writer copies what it needs, so
// the caller may change `source` as soon as this returns.
ApiResult<void> EngineHandle::set_source(std::string_view recording_id,
                                         const FfiSourceState& source, std::uint64_t at_ns) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_set_source(clone_handle(), lower_string(recording_id),
                                             lower(source), at_ns, s);
  });
}

// --- EngineHandle: AI progress and latency -----------------------------------------------------

ApiResult<std::string> EngineHandle::ai_latency() {
  return lifted_string(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_ai_latency(clone_handle(), s); }));
}

// The answer is handed on as text and is not parsed here, so a change in its format concerns the
// engine and the reader of the string, not this method.
ApiResult<std::string> EngineHandle::ai_progress(std::string_view owner_id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_ai_progress(clone_handle(), lower_string(owner_id), s);
  }));
}

// The three ids have the same type, so the compiler will not notice if two are swapped. Their
// order has to match the C entry: owner, job, attempt.
void EngineHandle::ai_preview_displayed(std::string_view owner_id, std::string_view job_id,
                                        std::string_view attempt_id) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_ai_preview_displayed(clone_handle(), lower_string(owner_id),
                                                       lower_string(job_id),
                                                       lower_string(attempt_id), s);
  });
}

void EngineHandle::ai_result_displayed(std::string_view owner_id, std::string_view job_id) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_ai_result_displayed(clone_handle(), lower_string(owner_id),
                                                      lower_string(job_id), s);
  });
}

// --- EngineHandle: screen captures and capture items -------------------------------------------

ApiResult<FfiMediaLease> EngineHandle::acquire_capture_media(std::string_view id, bool video) {
  return lifted<FfiMediaLease>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_acquire_capture_media(clone_handle(), lower_string(id),
                                                               video ? 1 : 0, s);
  }));
}

ApiResult<std::string> EngineHandle::capture_item(std::string_view id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_capture_item(clone_handle(), lower_string(id), s);
  }));
}

// Brings the whole list over as one string. `capture_items_in_parts` hands it over piece by piece,
// and `capture_item_page` answers a single request.
ApiResult<std::string> EngineHandle::capture_items() {
  return lifted_string(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_capture_items(clone_handle(), s); }));
}

// Calls `part` from inside the engine call, once for each buffer the engine hands over. Nothing
// takes back parts already delivered when the call then ends in an error, so the receiver must be
// ready to discard them.
ApiResult<void> EngineHandle::capture_items_in_parts(std::uint64_t part_bytes,
                                                     const ListPart& part) {
  // The lambda captures nothing because it has to convert to a plain C function pointer. What it
  // needs arrives in `data`, which holds the address of the caller's `ListPart` as an integer.
  const auto hand = [](std::uint64_t data, EngineBuffer buffer, std::uint64_t items_at_most) {
    // A part is text of the engine's items, each read whole by the engine's reader (which refuses
    // ill-formed UTF-8) or written by its writer: a check here, on the thread that walks the
    // library, would find nothing, and the client's reader refuses ill-formed text of its own.
    std::string part;
    // With a null pointer the string stays empty, and the empty part is still handed on together
    // with its `items_at_most`.
    if (buffer.data != nullptr) {
      part.assign(reinterpret_cast<const char*>(buffer.data), buffer.len);
    }
    // The bytes are copied by now, so the engine's buffer can go before the receiver runs. The
    // receiver then owns its string, and the two copies do not exist side by side while it works.
    free_engine_buffer(buffer);
    (*reinterpret_cast<const ListPart*>(data))(std::move(part), items_at_most);
  };
  // The address of `part` is good only while this method runs, so it relies on the engine calling
  // `hand` before the entry returns and not later.
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_capture_items_in_parts(clone_handle(), part_bytes, hand,
                                                         reinterpret_cast<std::uint64_t>(&part), s);
  });
}

ApiResult<std::string> EngineHandle::capture_item_page(std::string_view request_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_capture_item_page(clone_handle(),
                                                           lower_string(request_json), s);
  }));
}

ApiResult<std::string> EngineHandle::undecided_capture_items() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_undecided_capture_items(clone_handle(), s);
  }));
}

void EngineHandle::close_current_screen_input(std::string_view owner) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_close_current_screen_input(clone_handle(), lower_string(owner), s);
  });
}

ApiResult<std::string> EngineHandle::change_screen_target(std::string_view id,
                                                          std::string_view target_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_change_screen_target(clone_handle(), lower_string(id),
                                                              lower_string(target_json), s);
  }));
}

void EngineHandle::checkpoint_screen(std::string_view id, std::uint64_t duration_ns,
                                     ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_checkpoint_screen(clone_handle(), lower_string(id),
                                                               duration_ns);
      },
      std::move(done));
}

// A missing parent goes to the engine as an absent value, not as an empty id, which is why it
// takes `lower` while the title takes `lower_string`.
ApiResult<FfiRecordingSnapshot> EngineHandle::create_capture_recording(
    std::string_view title, std::optional<std::string> parent) {
  return lifted<FfiRecordingSnapshot>(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_create_capture_recording(
        clone_handle(), lower_string(title), lower(parent), s);
  }));
}

void EngineHandle::discard_capture(std::string_view id, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] { return engine_fn_method_enginehandle_discard_capture(clone_handle(), lower_string(id)); },
      std::move(done));
}

// `error` is a by-value parameter and ends with this method. That is early enough, because it is
// lowered while the future is being started. The text that `done` receives has been through
// `lift_string`.
void EngineHandle::finish_screen(std::string_view id, std::uint64_t duration_ns,
                                 std::optional<std::string> error, ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_finish_screen(clone_handle(), lower_string(id),
                                                           duration_ns, lower(error));
      },
      std::move(done));
}

// Any of the three may be null and is then sent as absent, in contrast to the single-provider
// installers, which stop the process on null.
ApiResult<void> EngineHandle::install_visual_providers(
    std::shared_ptr<ForeignTextRecognizer> recognizer, std::shared_ptr<ForeignTranslator> translator,
    std::shared_ptr<ForeignVideoCodec> video) {
  require_interface();
  // Lowered in declaration order; each handle is the engine's from here on, to free through the
  // interface's table.
  const EngineBuffer recognizer_arg = lower_optional_callback(std::move(recognizer));
  // Separate statements fix the order. C++ leaves the order in which function arguments are
  // evaluated open, so lowering the objects inside the call could register them in any order.
  const EngineBuffer translator_arg = lower_optional_callback(std::move(translator));
  const EngineBuffer video_arg = lower_optional_callback(std::move(video));
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_install_visual_providers(clone_handle(), recognizer_arg,
                                                           translator_arg, video_arg, s);
  });
}

ApiResult<std::string> EngineHandle::job_activity() {
  return lifted_string(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_job_activity(clone_handle(), s); }));
}

void EngineHandle::recover_captures(ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] { return engine_fn_method_enginehandle_recover_captures(clone_handle()); },
      std::move(done));
}

void EngineHandle::resolve_retention(std::string_view id, bool save, bool remember,
                                     ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_resolve_retention(clone_handle(), lower_string(id),
                                                               save ? 1 : 0, remember ? 1 : 0);
      },
      std::move(done));
}

// Takes the same arguments as `resolve_retention` but blocks and returns its result, where the
// other starts a future. On a thread that must not wait for the engine, the two cannot be
// exchanged.
ApiResult<void> EngineHandle::resolve_media_retention(std::string_view id, bool save,
                                                      bool remember) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_resolve_media_retention(clone_handle(), lower_string(id),
                                                          save ? 1 : 0, remember ? 1 : 0, s);
  });
}

void EngineHandle::retry_screen_save(std::string_view id, ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_retry_screen_save(clone_handle(), lower_string(id));
      },
      std::move(done));
}

ApiResult<std::string> EngineHandle::save_behavior() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_save_behavior(clone_handle(), s);
  }));
}

ApiResult<void> EngineHandle::set_save_behavior(std::string_view behavior_json) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_set_save_behavior(clone_handle(), lower_string(behavior_json), s);
  });
}

void EngineHandle::start_screen(std::string_view request_json, ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_start_screen(clone_handle(),
                                                          lower_string(request_json));
      },
      std::move(done));
}

// The bytes are written as a value through `lower`, not passed raw to `lower_bytes`, because the
// engine entry reads an encoded argument. The image is copied on the way, unlike audio, which is
// lent; the caller's vector is free again once this returns.
ApiResult<void> EngineHandle::store_screen_image(std::string_view id,
                                                 const std::vector<std::uint8_t>& bytes) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_store_screen_image(clone_handle(), lower_string(id), lower(bytes),
                                                     s);
  });
}

ApiResult<void> EngineHandle::update_screen_settings(std::string_view id,
                                                     std::string_view settings_json) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_update_screen_settings(clone_handle(), lower_string(id),
                                                         lower_string(settings_json), s);
  });
}

ApiResult<std::string> EngineHandle::screen_snapshot(std::string_view id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_screen_snapshot(clone_handle(), lower_string(id), s);
  }));
}

// Blocks until the engine entry returns and hands the answer back directly, so the calling thread
// waits for whatever the engine does within the call.
ApiResult<std::string> EngineHandle::analyze_current_screen(std::string_view frame_json,
                                                            std::string_view settings_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analyze_current_screen(
        clone_handle(), lower_string(frame_json), lower_string(settings_json), s);
  }));
}

// Adds a third text to `analyze_current_screen` and calls an engine entry of its own. All three
// arguments are plain text, so a mistaken order compiles and shows up only in the engine's answer.
ApiResult<std::string> EngineHandle::analyze_current_screen_with_context(
    std::string_view frame_json, std::string_view settings_json, std::string_view context_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analyze_current_screen_with_context(
        clone_handle(), lower_string(frame_json), lower_string(settings_json),
        lower_string(context_json), s);
  }));
}

// --- EngineHandle: AI work and translation styles ----------------------------------------------

ApiResult<std::string> EngineHandle::ai_overview() {
  return lifted_string(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_ai_overview(clone_handle(), s); }));
}

ApiResult<std::string> EngineHandle::ai_overview_of(std::string_view owner_id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_ai_overview_of(clone_handle(), lower_string(owner_id), s);
  }));
}

ApiResult<void> EngineHandle::set_ai_capabilities(std::string_view capabilities_json) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_set_ai_capabilities(clone_handle(),
                                                      lower_string(capabilities_json), s);
  });
}

ApiResult<std::string> EngineHandle::submit_visual_job(std::string_view request_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_submit_visual_job(clone_handle(),
                                                           lower_string(request_json), s);
  }));
}

ApiResult<std::string> EngineHandle::retry_visual_job(std::string_view id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_retry_visual_job(clone_handle(), lower_string(id), s);
  }));
}

// Success means that the engine took the request. There is no `done` here, and this method does
// not wait for the job to end.
ApiResult<void> EngineHandle::request_cancel_visual(std::string_view id) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_request_cancel_visual(clone_handle(), lower_string(id), s);
  });
}

ApiResult<void> EngineHandle::request_cancel_ai_job(std::string_view id) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_request_cancel_ai_job(clone_handle(), lower_string(id), s);
  });
}

ApiResult<std::string> EngineHandle::retry_ai_job(std::string_view id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_retry_ai_job(clone_handle(), lower_string(id), s);
  }));
}

ApiResult<std::string> EngineHandle::translation_styles() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_translation_styles(clone_handle(), s);
  }));
}

// An absent `id` stays distinct from an empty one, as in `save_template`, but the answer here is
// text for the caller to parse and not a lifted record.
ApiResult<std::string> EngineHandle::save_translation_style(std::optional<std::string> id,
                                                            std::string_view name,
                                                            std::string_view body) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_save_translation_style(
        clone_handle(), lower(id), lower_string(name), lower_string(body), s);
  }));
}

ApiResult<void> EngineHandle::delete_translation_style(std::string_view id) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_delete_translation_style(clone_handle(), lower_string(id), s);
  });
}

// --- EngineHandle: inference providers ---------------------------------------------------------

ApiResult<std::string> EngineHandle::inference_targets() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_inference_targets(clone_handle(), s);
  }));
}

ApiResult<std::string> EngineHandle::provider_snapshot(std::string_view provider_id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_provider_snapshot(clone_handle(),
                                                           lower_string(provider_id), s);
  }));
}

ApiResult<std::string> EngineHandle::provider_snapshots() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_provider_snapshots(clone_handle(), s);
  }));
}

// Both arguments are bare text, with the provider first. `configure_codex` has an engine entry of
// its own and takes the executable alone.
ApiResult<void> EngineHandle::configure_provider(std::string_view provider_id,
                                                 std::string_view executable) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_configure_provider(clone_handle(), lower_string(provider_id),
                                                     lower_string(executable), s);
  });
}

ApiResult<void> EngineHandle::configure_codex(std::string_view executable) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_configure_codex(clone_handle(), lower_string(executable), s);
  });
}

void EngineHandle::begin_provider_login(std::string_view provider_id, ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_begin_provider_login(clone_handle(),
                                                                  lower_string(provider_id));
      },
      std::move(done));
}

// Takes two ids of the same type, first the provider's and then the login's. Swapping them
// compiles, so the order at the call site matters.
void EngineHandle::cancel_provider_login(std::string_view provider_id, std::string_view id,
                                         ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_cancel_provider_login(
            clone_handle(), lower_string(provider_id), lower_string(id));
      },
      std::move(done));
}

void EngineHandle::logout_provider(std::string_view provider_id, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_logout_provider(clone_handle(),
                                                             lower_string(provider_id));
      },
      std::move(done));
}

void EngineHandle::refresh_provider(std::string_view provider_id, ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_refresh_provider(clone_handle(),
                                                              lower_string(provider_id));
      },
      std::move(done));
}

// The provider is an enum and is written as a value, while the key is bare text. Both are lowered
// before this method returns, so the key behind the view may be wiped by the caller without
// waiting for `done`.
void EngineHandle::set_provider_api_key(FfiApiKeyProvider provider, std::string_view key,
                                        ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_set_provider_api_key(clone_handle(), lower(provider),
                                                                  lower_string(key));
      },
      std::move(done));
}

void EngineHandle::set_go_api_key(std::string_view key, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] { return engine_fn_method_enginehandle_set_go_api_key(clone_handle(), lower_string(key)); },
      std::move(done));
}

void EngineHandle::clear_provider_api_key(FfiApiKeyProvider provider, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_clear_provider_api_key(clone_handle(), lower(provider));
      },
      std::move(done));
}

ApiResult<void> EngineHandle::configure_api_key_credentials(
    FfiApiKeyProvider provider, std::shared_ptr<ForeignApiKeyCredentialStore> store) {
  // A bare callback handle cannot express absence, so null is stopped here, before anything has
  // been lowered.
  if (store == nullptr) fatal("configure_api_key_credentials needs a store");
  // `lower` and `lower_callback` below run ahead of `api_call`, so the interface check cannot be
  // left to it.
  require_interface();
  const EngineBuffer provider_arg = lower(provider);
  // The handle is the engine's from here on, refused or not, to free through the table.
  const std::uint64_t handle = lower_callback(std::move(store));
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_configure_api_key_credentials(clone_handle(), provider_arg,
                                                                handle, s);
  });
}

ApiResult<void> EngineHandle::configure_go_credentials(
    std::shared_ptr<ForeignGoCredentialStore> store) {
  if (store == nullptr) fatal("configure_go_credentials needs a store");
  require_interface();
  // A refused call returns its error and nothing here takes the handle back, so there must be no
  // release on the error path.
  const std::uint64_t handle = lower_callback(std::move(store));
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_configure_go_credentials(clone_handle(), handle, s);
  });
}

// --- EngineHandle: manual inputs ---------------------------------------------------------------

ApiResult<std::string> EngineHandle::create_manual_input() {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_create_manual_input(clone_handle(), s);
  }));
}

ApiResult<std::string> EngineHandle::update_manual_input(std::string_view id,
                                                         std::string_view update_json) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_update_manual_input(clone_handle(), lower_string(id),
                                                             lower_string(update_json), s);
  }));
}

ApiResult<std::string> EngineHandle::manual_inputs() {
  return lifted_string(api_call(
      [&](EngineCallStatus* s) { return engine_fn_method_enginehandle_manual_inputs(clone_handle(), s); }));
}

ApiResult<std::string> EngineHandle::manual_snapshot(std::string_view id) {
  return lifted_string(api_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_manual_snapshot(clone_handle(), lower_string(id), s);
  }));
}

void EngineHandle::delete_manual_input(std::string_view id, ApiDone<void> done) {
  call_async<void, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_delete_manual_input(clone_handle(), lower_string(id));
      },
      std::move(done));
}

// Four texts go over in the order of the parameters, and the path is passed as text: the file is
// not opened here. All four are lowered before this returns, while the outcome arrives later
// through `done`.
void EngineHandle::import_manual_file(std::string_view owner, std::string_view name,
                                      std::string_view kind_json, std::string_view path,
                                      ApiDone<std::string> done) {
  call_async<std::string, ApiError>(
      [&] {
        return engine_fn_method_enginehandle_import_manual_file(
            clone_handle(), lower_string(owner), lower_string(name), lower_string(kind_json),
            lower_string(path));
      },
      std::move(done));
}

// Blocks for the engine call and has no result. It does not wait for the `done` of imports already
// started, so those receivers have to stay valid until they are called.
void EngineHandle::cancel_manual_imports(std::string_view owner) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_cancel_manual_imports(clone_handle(), lower_string(owner), s);
  });
}

// The retention choice is made for one attachment of one owner, so two ids are needed where
// `resolve_media_retention` takes one. `save` and `remember` go over as separate flags, and every
// combination of them is passed on unchecked.
ApiResult<void> EngineHandle::resolve_manual_retention(std::string_view owner,
                                                       std::string_view attachment, bool save,
                                                       bool remember) {
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_resolve_manual_retention(
        clone_handle(), lower_string(owner), lower_string(attachment), save ? 1 : 0,
        remember ? 1 : 0, s);
  });
}

ApiResult<void> EngineHandle::install_manual_document_provider(
    std::shared_ptr<ForeignManualDocumentProvider> provider) {
  // The null test comes before the interface check and the lowering, so a missing provider stops
  // the process before a handle has been made.
  if (provider == nullptr) fatal("install_manual_document_provider needs a provider");
  require_interface();
  // The handle is the engine's from here on, refused or not, to free through the table.
  const std::uint64_t handle = lower_callback(std::move(provider));
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_install_manual_document_provider(clone_handle(), handle, s);
  });
}

ApiResult<void> EngineHandle::install_model_image_provider(
    std::shared_ptr<ForeignModelImageProvider> provider) {
  if (provider == nullptr) fatal("install_model_image_provider needs a provider");
  require_interface();
  // The handle is the engine's from here on, refused or not, to free through the table.
  const std::uint64_t handle = lower_callback(std::move(provider));
  return api_call([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_install_model_image_provider(clone_handle(), handle, s);
  });
}

}  // namespace pellix::bindings
