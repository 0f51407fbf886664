/*
 * Lets the engine call text recognizers and translators that live on the UI side, and lets a
 * translator report progress back. Calls towards the UI enter through the slots, which pass
 * async_entry the handle, the completion and a small lambda that makes the virtual call with the
 * lifted text. Progress goes the other way: FfiGenerationProgress wraps an engine handle and turns
 * each report into an engine call on a clone of it.
 */
#include "bindings/foreign_visual.h"

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"

namespace pellix::bindings {
namespace {

using Recognizer = ForeignTextRecognizer;
using Translator = ForeignTranslator;
using VisualE = wire::FfiAnalysisError;

// The completion type and the reply type go together: a std::string answer needs
// CallbackCompletionBuffer, a void one CallbackCompletionVoid.
void recognizer_recognize(std::uint64_t h, EngineBuffer request, CallbackCompletionBuffer done,
                          std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Recognizer, std::string, VisualE>(
      h, done, data, drop,
      [](Recognizer& o, Recognizer::R<std::string> r, std::string q) {
        o.recognize(std::move(q), std::move(r));
      },
      lift_string_argument(request));
}

// A cancel has a completion of its own, apart from that of the request it names.
void recognizer_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                       std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Recognizer, void, VisualE>(
      h, done, data, drop,
      [](Recognizer& o, Recognizer::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

void translator_translate(std::uint64_t h, EngineBuffer request, CallbackCompletionBuffer done,
                          std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Translator, std::string, VisualE>(
      h, done, data, drop,
      [](Translator& o, Translator::R<std::string> r, std::string q) {
        o.translate(std::move(q), std::move(r));
      },
      lift_string_argument(request));
}

void translator_translate_with_progress(std::uint64_t h, EngineBuffer request,
                                        std::uint64_t progress, CallbackCompletionBuffer done,
                                        std::uint64_t data, CallbackDropNotice* drop) {
  // Taken over at once, so the engine's object is freed even when the call goes no further.
  auto reporter = std::make_shared<FfiGenerationProgress>(progress);
  async_entry<Translator, std::string, VisualE>(
      h, done, data, drop,
      [reporter](Translator& o, Translator::R<std::string> r, std::string q) mutable {
        // The lambda is mutable so that it can move its captured pointer on to the translator,
        // whose reference then decides how long the engine's object lives. After the move the
        // capture is null, so the lambda serves a single call.
        o.translate_with_progress(std::move(q), std::move(reporter), std::move(r));
      },
      lift_string_argument(request));
}

void translator_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                       std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Translator, void, VisualE>(
      h, done, data, drop,
      [](Translator& o, Translator::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

}  // namespace

// Frees handle_ itself, the one handle this object owns; the clones are made for single method
// calls and are not tracked here.
FfiGenerationProgress::~FfiGenerationProgress() {
  engine_call_infallible(
      [&](EngineCallStatus* s) { engine_fn_free_ffigenerationprogress(handle_, s); });
}

// The reports below each pass a fresh clone, never handle_, which leaves handle_ valid for the
// next report and for the destructor.
std::uint64_t FfiGenerationProgress::clone_handle() const {
  return engine_call_infallible(
      [&](EngineCallStatus* s) { return engine_fn_clone_ffigenerationprogress(handle_, s); });
}

void FfiGenerationProgress::ready() {
  // Cloning is an engine call nested in this one with a status of its own, so `s` carries the
  // outcome of the method alone.
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_ffigenerationprogress_ready(clone_handle(), s);
  });
}

void FfiGenerationProgress::summary(std::string_view text) {
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_ffigenerationprogress_summary(clone_handle(), lower_string(text), s);
  });
}

void FfiGenerationProgress::translation(std::string_view block_id, std::string_view text) {
  // The clone and the two lowered texts are made in an order C++ does not fix, which is fine
  // because none depends on another.
  engine_call_infallible([&](EngineCallStatus* s) {
    engine_fn_method_ffigenerationprogress_translation(clone_handle(), lower_string(block_id),
                                                       lower_string(text), s);
  });
}

const ForeignTextRecognizerVTable* vtable_of_ForeignTextRecognizer() {
  static const auto* table = new ForeignTextRecognizerVTable{
      &free_slot<Recognizer>, &clone_slot<Recognizer>, &recognizer_recognize, &recognizer_cancel};
  return table;
}

const ForeignTranslatorVTable* vtable_of_ForeignTranslator() {
  // Positional like the recognizer's table, with translate_with_progress between translate and
  // cancel; both text slots deliver through a buffer completion.
  static const auto* table = new ForeignTranslatorVTable{
      &free_slot<Translator>, &clone_slot<Translator>, &translator_translate,
      &translator_translate_with_progress, &translator_cancel};
  return table;
}

}  // namespace pellix::bindings
