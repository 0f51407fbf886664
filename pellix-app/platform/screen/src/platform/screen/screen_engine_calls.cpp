/*
 * Forwards screen calls to the engine client: each function that takes a client checks the
 * pointer, then moves its arguments into the client's method of the same name and returns that
 * future unchanged. Nothing is kept between calls, so their order is up to the caller. The check
 * covers a null pointer only; the client must still be alive when a call is made.
 */
#include "platform/screen/screen_engine_calls.h"

namespace pellix::platform::screen {

namespace {

// The future is already finished, so callers handle a missing client on the same path as any
// engine failure. T can't be deduced without an argument, so each caller names its own success
// type.
template <class T>
QFuture<bridge::EngineResult<T>> closed() {
  return QtFuture::makeReadyFuture<bridge::EngineResult<T>>(
      std::unexpected(bridge::EngineFailure::classified(bridge::EngineFailureKind::closed,
                                                        "the engine client is gone")));
}

}  // namespace

QFuture<bridge::EngineResult<bridge::CaptureItem>> start_screen(bridge::EngineClient* client,
                                                                bridge::ScreenStart start) {
  if (client == nullptr) return closed<bridge::CaptureItem>();
  return client->start_screen(std::move(start));
}

QFuture<bridge::EngineResult<void>> checkpoint_screen(bridge::EngineClient* client, std::string id,
                                                      std::uint64_t duration_ns) {
  if (client == nullptr) return closed<void>();
  return client->checkpoint_screen(std::move(id), duration_ns);
}

QFuture<bridge::EngineResult<bridge::CaptureItem>> finish_screen(bridge::EngineClient* client,
                                                                 std::string id,
                                                                 std::uint64_t duration_ns,
                                                                 std::optional<std::string> error) {
  // A missing client takes precedence over `error`: that text is dropped and the caller gets the
  // closed failure.
  if (client == nullptr) return closed<bridge::CaptureItem>();
  return client->finish_screen(std::move(id), duration_ns, std::move(error));
}

QFuture<bridge::EngineResult<void>> discard_capture(bridge::EngineClient* client, std::string id) {
  if (client == nullptr) return closed<void>();
  return client->discard_capture(std::move(id));
}

QFuture<bridge::EngineResult<void>> store_screen_image(bridge::EngineClient* client, std::string id,
                                                       std::vector<std::uint8_t> bytes) {
  if (client == nullptr) return closed<void>();
  return client->store_screen_image(std::move(id), std::move(bytes));
}

QFuture<void> close_current_screen_input(bridge::EngineClient* client, std::string owner) {
  // This future carries no result, so a missing client looks the same as a completed close.
  if (client == nullptr) return QtFuture::makeReadyFuture();
  return client->close_current_screen_input(std::move(owner));
}

QFuture<bridge::EngineResult<bridge::AnalysisPlanSnapshot>> analyze_current_screen(
    bridge::EngineClient* client, bridge::ScreenFrame frame, bridge::ScreenSettings settings,
    bridge::TranslationContext context) {
  if (client == nullptr) return closed<bridge::AnalysisPlanSnapshot>();
  return client->analyze_current_screen(std::move(frame), std::move(settings), std::move(context));
}

// Fields are filled by position. `sequence` and `time_ns` have the same type, so swapping them
// would still compile.
bridge::ScreenFrame screen_frame(const bridge::CaptureItem& item, std::uint64_t sequence,
                                 std::uint64_t time_ns, const std::string& handle) {
  return {item.id, item.epoch, sequence, time_ns, handle};
}

// Success may still hold an empty optional, so check both the result and the optional before
// reading a plan.
QFuture<bridge::EngineResult<std::optional<bridge::AnalysisPlanSnapshot>>> submit_screen_frame(
    bridge::EngineClient* client, bridge::ScreenFrame frame) {
  if (client == nullptr) return closed<std::optional<bridge::AnalysisPlanSnapshot>>();
  return client->submit_screen_frame(std::move(frame));
}

}  // namespace pellix::platform::screen
