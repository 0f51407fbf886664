/*
 * Carries the engine's recognition and translation requests to the UI side and brings the answers
 * back. A typed request is written as JSON and its completion wrapped so that the answer is read
 * into records; the text form then makes the call through the registered table, loaded anew for
 * that call. A translation with progress also lends out a handle on its progress object. The
 * destructors return the proxies' own handles through the same tables.
 */
#include "ffi/visual_proxies.h"

#include "records/codec.h"

namespace pellix::ffi {
namespace {

constexpr std::string_view kRecognizerInterface = "ForeignTextRecognizer";
constexpr std::string_view kTranslatorInterface = "ForeignTranslator";

using AnalysisE = core::AnalysisError;

}  // namespace

CallbackTableSlot<ForeignTextRecognizerVTable>& text_recognizer_table() {
  // Built on first use, so a registration made while other statics are still being initialised
  // finds it ready.
  static CallbackTableSlot<ForeignTextRecognizerVTable> slot;
  return slot;
}

CallbackTableSlot<ForeignTranslatorVTable>& translator_table() {
  static CallbackTableSlot<ForeignTranslatorVTable> slot;
  return slot;
}

TextAnswer holding(std::shared_ptr<GenerationProgressObject> progress, TextAnswer done) {
  auto abandonment = done.abandonment();
  // The lambda does not read `progress`. The capture alone keeps the object alive, so it must stay
  // although it looks unused.
  return TextAnswer(
      [done = std::move(done), progress = std::move(progress)](
          std::expected<std::string, AnalysisE> answer) mutable { done(std::move(answer)); },
      std::move(abandonment));
}

// --- Text recognizer -----------------------------------------------------------------------------

TextRecognizerProxy::~TextRecognizerProxy() {
  // Without a table, or with its free slot empty, there is nothing to call and the destructor does
  // nothing.
  const auto* t = text_recognizer_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void TextRecognizerProxy::recognize_text(std::string request, TextAnswer done) {
  call_with_text(text_recognizer_table(), &ForeignTextRecognizerVTable::recognize,
                 kRecognizerInterface, "recognize", handle_, request, std::move(done),
                 &text_handler);
}

void TextRecognizerProxy::recognize(
    records::OcrRequest request, engine::AnalysisCompletion<std::vector<records::TextBlock>> done) {
  recognize_text(records::write_json(request), reading<std::vector<records::TextBlock>>(std::move(done)));
}

void TextRecognizerProxy::cancel(std::string request_id, engine::AnalysisCompletion<void> done) {
  call_with_text(text_recognizer_table(), &ForeignTextRecognizerVTable::cancel,
                 kRecognizerInterface, "cancel", handle_, request_id, std::move(done),
                 &void_handler);
}

// --- Translator ----------------------------------------------------------------------------------

TranslatorProxy::~TranslatorProxy() {
  const auto* t = translator_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void TranslatorProxy::translate_text(std::string request, TextAnswer done) {
  call_with_text(translator_table(), &ForeignTranslatorVTable::translate, kTranslatorInterface,
                 "translate", handle_, request, std::move(done), &text_handler);
}

void TranslatorProxy::translate_text_with_progress(
    std::string request, std::shared_ptr<GenerationProgressObject> progress, TextAnswer done) {
  // Checked here because this slot takes one argument more than `call_with_text` passes. The check
  // comes before the buffer and the handle are made, so a refused call leaves neither behind.
  const auto* t = translator_table().load();
  if (t == nullptr || t->translate_with_progress == nullptr) {
    done(std::unexpected(
        AnalysisE::failed(unregistered_text(kTranslatorInterface, "translate_with_progress"))));
    return;
  }
  const EngineBuffer arg = make_buffer(request);
  // Copies the reference into the handle table, so it must run before `progress` is moved into
  // `holding` below. From then on the UI side's handle and the completion each keep the object
  // alive.
  const std::uint64_t lent = insert_object(progress);
  call_callback(text_handler(holding(std::move(progress), std::move(done))), [&](CallbackCall c) {
    t->translate_with_progress(handle_, arg, lent, &complete_buffer, c.data, c.notice);
  });
}

void TranslatorProxy::translate(
    records::TranslationRequest request,
    engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) {
  translate_text(records::write_json(request), reading<std::vector<records::TranslatedBlock>>(std::move(done)));
}

void TranslatorProxy::translate_with_progress(
    records::TranslationRequest request, std::shared_ptr<progress::GenerationProgressSink> progress,
    engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) {
  translate_text_with_progress(records::write_json(request),
                               std::make_shared<GenerationProgressObject>(std::move(progress)),
                               reading<std::vector<records::TranslatedBlock>>(std::move(done)));
}

void TranslatorProxy::cancel(std::string request_id, engine::AnalysisCompletion<void> done) {
  call_with_text(translator_table(), &ForeignTranslatorVTable::cancel, kTranslatorInterface,
                 "cancel", handle_, request_id, std::move(done), &void_handler);
}

}  // namespace pellix::ffi
