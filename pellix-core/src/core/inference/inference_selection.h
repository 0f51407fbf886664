#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"
#include "records/analysis_enums.h"
#include "records/inference_records.h"

// The rules every part of the engine applies to an InferenceSelection: on-device defaults, the
// well-formedness check, normalisation before binding and the "same choice" comparison. The
// stored default of a missing selection is records::default_inference_selection().
namespace pellix::inference {

inline constexpr std::string_view kInvalidInferenceSelection = "invalid_inference_selection";

inline constexpr std::string_view kAppleTranscriptionModel = "apple.speech.transcription";
inline constexpr std::string_view kAppleRecognitionModel = "apple.vision.text-recognition";
inline constexpr std::string_view kAppleTranslationModel = "apple.translation.system-default";
inline constexpr std::string_view kAppleSummaryModel = "apple.foundation.system-default";

// The on-device model id that serves a kind of AI work.
std::string_view on_device_model_id(records::AIKind kind);

// The on-device selection of a kind: provider "apple", its model, no effort, standard speed.
records::InferenceSelection default_for(records::AIKind kind);

bool is_apple(const records::InferenceSelection& selection);

// Same provider, model and effort; the speed is not part of the choice.
bool same_content_configuration(const records::InferenceSelection& a,
                                const records::InferenceSelection& b);

// Fails with ServiceTierUnavailable for a fast on-device selection, otherwise with
// Unavailable("invalid_inference_selection") for a malformed one.
std::expected<void, core::AnalysisError> validate(const records::InferenceSelection& selection);

// The selection as a runtime binds it: an on-device selection without a model gets the model of
// the kind, and a Codex alias becomes the row's id. Provider, effort and speed never change.
records::InferenceSelection for_operation(const records::InferenceSelection& selection,
                                          records::AIKind kind);

// The speeds of a model for which nothing else is known: [standard].
std::vector<records::InferenceSpeed> standard_inference_speeds();

}  // namespace pellix::inference
