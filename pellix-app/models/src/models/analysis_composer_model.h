#pragma once

// The analysis composer sheet: the draft of one analysis of a recording or a screen capture,
// the request the engine is sent for it, and its submission through the engine client.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/settings_store.h"
#include "bridge/engine_client.h"
#include "bridge/pipeline_records.h"
#include "bridge/screen_settings.h"
#include "models/ai_activity_model.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "records/inference_records.h"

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
using AnalysisPlan = bridge::AnalysisPlanSnapshot;

// The on-device selection of a kind: the system's speech or text recognition, and for the
// other kinds the on-device provider with no model named.
bridge::InferenceSelection on_device_default(AIKind kind);

// Why the draft cannot run as chosen, in words that say what to do instead; none when it can.
// Its provider and model must be selectable now (the device's own as the engine last reported
// them, a provider's while connected), and audio the device transcribes itself (a transcription,
// or a summary of a recording without a transcript) must be in a language the recognizer has or
// can set up. A readiness not checked yet refuses no language. Names in the reason are in
// `language`.
std::optional<TextRef> composer_run_blocker(const AnalysisDraft& draft,
                                            const std::vector<records::ProviderSnapshot>& providers,
                                            const std::vector<records::InferenceTarget>& targets,
                                            const AIReadiness& readiness,
                                            bool transcript_available, DisplayLanguage language);

// `draft` on a selection that can run: a translation or summary whose choice cannot run (the
// device's own model here, a provider signed out since) is moved to the first connected provider
// with a model for the work. With none, the choice stays, and Run says why.
AnalysisDraft runnable_draft(AnalysisDraft draft,
                             const std::vector<records::ProviderSnapshot>& providers,
                             const std::vector<records::InferenceTarget>& targets);

// Whether the inference picker the sheet shows for `draft` already says `reason` under its
// choice, so that the sheet need not say it a second time beside Run.
bool composer_picker_says(const TextRef& reason, const AnalysisDraft& draft,
                          const std::vector<records::ProviderSnapshot>& providers,
                          const std::vector<records::InferenceTarget>& targets);

// The engine's request for a draft. An audio summary reads the recording's transcript when it
// has one (`transcript_available`) instead of the audio; the source text, when asked for, is
// made on the device whatever provider the draft chose.
bridge::AnalysisRequest analysis_request(const AnalysisDraft& draft, bool transcript_available);

class AnalysisComposerModel : public ObservedModel {
  Q_OBJECT

 public:
  // Stands in for the engine's submission in tests.
  using Send =
      std::function<QCoro::Task<bridge::EngineResult<AnalysisPlan>>(bridge::AnalysisRequest)>;

  explicit AnalysisComposerModel(QObject* parent = nullptr) : ObservedModel(parent) {}
  // Keeps the last choices in `store`, so that the next start begins from them too.
  explicit AnalysisComposerModel(SettingsStore store, QObject* parent = nullptr);

  // Attaches the engine client (none detaches it).
  void attach(bridge::EngineClient* client) { client_ = client; }

  const std::optional<AnalysisDraft>& draft() const { return draft_; }
  bool is_submitting() const { return is_submitting_; }
  const std::optional<PresentationIssue>& error() const { return error_; }

  // Opens the composer on `draft` and clears its error; ignored while submitting.
  void present(AnalysisDraft draft);
  // Closes it; ignored while submitting.
  void dismiss();
  // The sheet's edits of the open draft; dropped when it is closed or being submitted.
  void set_draft(AnalysisDraft draft);
  // Submits the draft; the plan, or nothing on failure (shown as the composer's error). A draft
  // the engine accepted is never sent again, and without a client nothing is sent.
  QCoro::Task<std::optional<AnalysisPlan>> submit();

  // When set, sends the request instead of the engine client.
  Send send;

  // `draft` with the choices of the last analysis of its kind and source the engine accepted
  // from here (language, provider and model, template, scope, source text, translation options);
  // the draft as it is when none was run yet.
  AnalysisDraft recalled(AnalysisDraft draft) const;

 private:
  struct Choice {
    bridge::RecognitionLanguage language{};
    std::string template_id;
    bridge::InferenceSelection inference;
    bool include_source_text = true;
    bridge::SummaryScope scope{};
    bridge::TranslationOptions translation_options;
  };
  // By kind and source; read from the store at the start and written there at each run.
  std::map<std::pair<AIKind, ArtifactContract>, Choice> choices_;
  std::optional<SettingsStore> store_;

  std::optional<AnalysisDraft> draft_;
  bool is_submitting_ = false;
  std::optional<PresentationIssue> error_;
  bridge::EngineClient* client_ = nullptr;
  std::optional<std::string> accepted_draft_id_;
};

}  // namespace pellix::app
