#include "ffi/visual_proxies.h"

#include <type_traits>

#include "ffi/call_frame.h"
#include "ffi/callback_outcome.h"
#include "ffi/dto_convert.h"
#include "records/codec.h"

namespace pellix::ffi {
namespace {

constexpr std::string_view kRecognizerInterface = "ForeignTextRecognizer";
constexpr std::string_view kTranslatorInterface = "ForeignTranslator";

using AnalysisE = core::AnalysisError;

// The answer's bytes are the text itself (a top-level string has no length prefix).
CallbackAnswer text_handler(TextAnswer done) {
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto error = outcome_error<wire::FfiAnalysisError>(outcome)) {
      done(std::unexpected(from_wire(*error)));
    } else {
      done(std::string(outcome.value.view()));
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

CallbackAnswer void_handler(engine::AnalysisCompletion<void> done) {
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto error = outcome_error<wire::FfiAnalysisError>(outcome)) {
      done(std::unexpected(from_wire(*error)));
    } else {
      done({});
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

template <class Done>
void refuse(Done& done, std::string_view interface, std::string_view method) {
  done(std::unexpected(AnalysisE::failed(unregistered_text(interface, method))));
}

// An answer read as the JSON array of `Block`, bounded before it is parsed.
template <class Block>
engine::AnalysisResult<std::vector<Block>> read_answer(
    std::expected<std::string, AnalysisE> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->size() > kNativeResponseLimit) {
    return std::unexpected(AnalysisE::failed(std::string(kNativeResponseTooLargeText)));
  }
  auto blocks = records::read_json<std::vector<Block>>(*answer);
  if (!blocks) return std::unexpected(AnalysisE::failed(blocks.error().text()));
  return std::move(*blocks);
}

template <class Block>
TextAnswer reading(engine::AnalysisCompletion<std::vector<Block>> done) {
  auto abandonment = done.abandonment();
  return TextAnswer(
      [done = std::move(done)](std::expected<std::string, AnalysisE> answer) mutable {
        done(read_answer<Block>(std::move(answer)));
      },
      std::move(abandonment));
}

// One call through a slot of the interface's table taking a single text: refused as the
// interface's internal fault when the table or the slot is missing.
template <class Table, class Slot, class Done>
void call_with_text(const CallbackTableSlot<Table>& slot, Slot Table::*field,
                    std::string_view interface, std::string_view method, std::uint64_t handle,
                    std::string_view argument, Done done, CallbackAnswer (*handler)(Done)) {
  const Table* t = slot.load();
  if (t == nullptr || t->*field == nullptr) return refuse(done, interface, method);
  const EngineBuffer arg = make_buffer(argument);
  call_callback(handler(std::move(done)), [&](CallbackCall c) {
    if constexpr (std::is_same_v<Done, TextAnswer>) {
      (t->*field)(handle, arg, &complete_buffer, c.data, c.notice);
    } else {
      (t->*field)(handle, arg, &complete_void, c.data, c.notice);
    }
  });
}

}  // namespace

CallbackTableSlot<ForeignTextRecognizerVTable>& text_recognizer_table() {
  static CallbackTableSlot<ForeignTextRecognizerVTable> slot;
  return slot;
}

CallbackTableSlot<ForeignTranslatorVTable>& translator_table() {
  static CallbackTableSlot<ForeignTranslatorVTable> slot;
  return slot;
}

// --- Text recognizer -----------------------------------------------------------------------------

TextRecognizerProxy::~TextRecognizerProxy() {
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
  recognize_text(records::write_json(request), reading<records::TextBlock>(std::move(done)));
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
  const auto* t = translator_table().load();
  if (t == nullptr || t->translate_with_progress == nullptr) {
    return refuse(done, kTranslatorInterface, "translate_with_progress");
  }
  const EngineBuffer arg = make_buffer(request);
  const std::uint64_t lent = insert_object(progress);
  // The engine's reference goes with the answer, whatever it is, or when the engine gives up.
  auto abandonment = done.abandonment();
  TextAnswer keeping(
      [done = std::move(done), progress = std::move(progress)](
          std::expected<std::string, AnalysisE> answer) mutable { done(std::move(answer)); },
      std::move(abandonment));
  call_callback(text_handler(std::move(keeping)), [&](CallbackCall c) {
    t->translate_with_progress(handle_, arg, lent, &complete_buffer, c.data, c.notice);
  });
}

void TranslatorProxy::translate(
    records::TranslationRequest request,
    engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) {
  translate_text(records::write_json(request), reading<records::TranslatedBlock>(std::move(done)));
}

void TranslatorProxy::translate_with_progress(
    records::TranslationRequest request, std::shared_ptr<progress::GenerationProgressSink> progress,
    engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) {
  translate_text_with_progress(records::write_json(request),
                               std::make_shared<GenerationProgressObject>(std::move(progress)),
                               reading<records::TranslatedBlock>(std::move(done)));
}

void TranslatorProxy::cancel(std::string request_id, engine::AnalysisCompletion<void> done) {
  call_with_text(translator_table(), &ForeignTranslatorVTable::cancel, kTranslatorInterface,
                 "cancel", handle_, request_id, std::move(done), &void_handler);
}

}  // namespace pellix::ffi
