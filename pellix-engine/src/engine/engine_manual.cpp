/*
 * Manual input calls and translation style calls of the engine. Work on a manual input mostly
 * starts as an operation in the manual namespace, whose outcome wait_on_engine turns into the
 * plain expected returned to the caller. Listing inputs, cancelling imports and installing the
 * document provider call manual directly. Styles go straight to the store, and a successful change
 * is followed by an analysis event.
 */
#include "engine/engine.h"

#include <utility>

#include "engine/wait_on_engine.h"
#include "manual/manual_import.h"
#include "manual/manual_service.h"
#include "storage/translation_style_store.h"

namespace pellix::engine {

std::expected<records::ManualInput, EngineError> Engine::create_manual_input() {
  return wait_on_engine(*this, manual::create_input(state_));
}

std::expected<records::ManualInput, EngineError> Engine::update_manual_input(
    std::string_view input_id, records::ManualInputUpdate update) {
  // The id is passed as a std::string built from the view, so the operation is given its own text
  // rather than a pointer into the caller's buffer. The other operations here that take ids do the
  // same.
  return wait_on_engine(*this,
                        manual::update_input(state_, std::string(input_id), std::move(update)));
}

std::expected<std::vector<records::ManualInput>, EngineError> Engine::manual_inputs() {
  return manual::list_inputs(*state_);
}

std::expected<records::ManualSnapshot, EngineError> Engine::manual_snapshot(
    std::string_view input_id) {
  return wait_on_engine(*this, manual::input_snapshot(state_, std::string(input_id)));
}

std::expected<void, EngineError> Engine::delete_manual_input(std::string_view input_id) {
  return wait_on_engine(*this, manual::delete_input(state_, std::string(input_id)));
}

std::expected<records::ManualAttachment, EngineError> Engine::import_manual_file(
    std::string_view input_id, std::string name, records::ManualFileKind kind,
    std::string source_path) {
  return wait_on_engine(*this, manual::import_file(state_, std::string(input_id), std::move(name),
                                                   kind, std::move(source_path)));
}

void Engine::cancel_manual_imports(std::string_view input_id) {
  // Called directly instead of through wait_on_engine, and with no result: the caller gets no word
  // from here on whether an import was running for this input.
  manual::cancel_imports(*state_, input_id);
}

std::expected<void, EngineError> Engine::resolve_manual_retention(std::string_view input_id,
                                                                  std::string_view attachment_id,
                                                                  bool save, bool remember) {
  return wait_on_engine(*this, manual::resolve_retention(state_, std::string(input_id),
                                                         std::string(attachment_id), save,
                                                         remember));
}

std::expected<void, EngineError> Engine::install_manual_document_provider(
    std::shared_ptr<ForeignManualDocumentProvider> provider) {
  return manual::install_provider(*state_, std::move(provider));
}

std::expected<std::vector<records::TranslationStyle>, EngineError> Engine::translation_styles() {
  return translation::store::list_styles(*state_->storage());
}

std::expected<records::TranslationStyle, EngineError> Engine::save_translation_style(
    std::optional<std::string> style_id, std::string_view name, std::string_view body) {
  // Refused once the engine closes, as every other change is: a caller saving in a loop would
  // otherwise hold the library's connection against the shutdown's own writes for seconds.
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  // An absent style_id is passed on as it is, so the store decides what saving without an id
  // means.
  auto saved = translation::store::save_style(*state_->storage(), style_id, name, body);
  // Published after the store has succeeded, so a listener that reads the styles again finds the
  // change. A failed save announces nothing and its error is returned unchanged. The event names
  // no owner, unlike those delete_template sends for each owner it reset.
  if (saved) state_->events().publish(events::EventKind::kAnalysis);
  return saved;
}

std::expected<void, EngineError> Engine::delete_translation_style(std::string_view style_id) {
  if (state_->is_closed()) return std::unexpected(EngineError::Closed{});
  auto deleted = translation::store::delete_style(*state_->storage(), style_id);
  // Same order as in save_translation_style: delete first, announce on success.
  if (deleted) state_->events().publish(events::EventKind::kAnalysis);
  return deleted;
}

}  // namespace pellix::engine
