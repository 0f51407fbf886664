#pragma once

// The analysis composer sheet: the draft of one analysis of a recording or a screen capture,
// and its submission. How a draft becomes the engine's analysis request joins with the
// analysis section, which installs `send`.

#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "bridge/screen_settings.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"

namespace pellix::app {

enum class AIKind : unsigned char { transcription, recognition, translation, summary };
// The artifact an analysis starts from; the composer offers only these two.
enum class ArtifactContract : unsigned char { image, audio };

struct TranslationContext {
  std::string hint;
  std::string additional_instruction;
  bool operator==(const TranslationContext&) const = default;
};

struct AnalysisDraft {
  std::string id;  // a UUID in its string form
  std::string owner_id;
  std::string title;
  AIKind kind = AIKind::summary;
  ArtifactContract source = ArtifactContract::audio;
  bridge::RecognitionLanguage language = bridge::RecognitionLanguage::japanese;
  std::string template_id;
  bridge::InferenceSelection inference;
  bool include_source_text = true;
  bridge::SummaryScope scope = bridge::SummaryScope::current;
  bridge::TranslationOptions translation_options;
  TranslationContext translation_context;
  bool operator==(const AnalysisDraft&) const = default;
};

// The engine's answer to a submitted analysis: its plan.
struct AnalysisPlan {
  nlohmann::json body;
};

// The on-device selection of a kind: the system's speech or text recognition, and for the
// other kinds the on-device provider with no model named.
bridge::InferenceSelection on_device_default(AIKind kind);

class AnalysisComposerModel : public ObservedModel {
  Q_OBJECT

 public:
  using Send = std::function<QCoro::Task<bridge::EngineResult<AnalysisPlan>>(AnalysisDraft)>;

  using ObservedModel::ObservedModel;

  const std::optional<AnalysisDraft>& draft() const { return draft_; }
  bool is_submitting() const { return is_submitting_; }
  const std::optional<PresentationIssue>& error() const { return error_; }

  // Opens the composer on `draft` and clears its error; ignored while submitting.
  void present(AnalysisDraft draft);
  // Closes it; ignored while submitting.
  void dismiss();
  // Submits the draft; the plan, or nothing on failure (shown as the composer's error).
  QCoro::Task<std::optional<AnalysisPlan>> submit();

  // Sends a draft to the engine; without it a submission fails.
  Send send;

 private:
  std::optional<AnalysisDraft> draft_;
  bool is_submitting_ = false;
  std::optional<PresentationIssue> error_;
};

}  // namespace pellix::app
