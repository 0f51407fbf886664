/*
 * Turns a composer draft into an engine request, tells why a draft cannot run, and submits it.
 * AnalysisComposerModel holds one open draft; submit copies it, asks the client about a transcript
 * when the draft is an audio summary, builds the request with analysis_request and awaits the
 * answer. Acceptance records the draft's id and its choices, in memory and in the settings store
 * if there is one, and recalled puts those choices on a later draft of the same kind and source.
 * While is_submitting_ is set, the draft cannot be replaced, edited or closed.
 */
#include "models/analysis_composer_model.h"

#include <QPointer>
#include <QCoro/QCoroFuture>
#include <algorithm>

#include "models/inference_choices.h"
#include "models/machine_defaults.h"
#include "models/on_device_failure_texts.h"
#include "models/provider_connections.h"

namespace pellix::app {

namespace {

// Indexed by the value of AIKind, so the order must follow the enum. The names are also part of
// the stored keys: renaming one loses the choices kept under it.
constexpr const char* kComposerKindNames[] = {"transcription", "recognition", "translation",
                                              "summary"};

// Where the last choice of a kind and source is kept.
QString composer_choice_key(AIKind kind, ArtifactContract source) {
  // A summary of a recording is kept under "analysis.composer.summary.audio". The constructor
  // reads with this key and submit writes with it.
  return QStringLiteral("analysis.composer.%1.%2")
      .arg(QLatin1String(kComposerKindNames[static_cast<int>(kind)]),
           source == ArtifactContract::audio ? QStringLiteral("audio") : QStringLiteral("image"));
}

records::AIKind composer_records_kind(AIKind kind) {
  switch (kind) {
    case AIKind::transcription:
      return records::AIKind::transcription;
    case AIKind::recognition:
      return records::AIKind::recognition;
    case AIKind::translation:
      return records::AIKind::translation;
    case AIKind::summary:
      break;
  }
  return records::AIKind::summary;
}

// The on-device model of a kind, named in full.
bridge::InferenceSelection composer_apple_default(AIKind kind) {
  // on_device_default already names a model for transcription and recognition; the two lines below
  // fill in the kinds it leaves without one.
  bridge::InferenceSelection selection = on_device_default(kind);
  if (kind == AIKind::translation) selection.model = "apple.translation.system-default";
  if (kind == AIKind::summary) selection.model = "apple.foundation.system-default";
  return selection;
}

}  // namespace

bridge::InferenceSelection on_device_default(AIKind kind) {
  bridge::InferenceSelection selection{"apple", std::nullopt, std::nullopt,
                                       bridge::InferenceSpeed::standard};
  if (kind == AIKind::transcription) selection.model = "apple.speech.transcription";
  if (kind == AIKind::recognition) selection.model = "apple.vision.text-recognition";
  return selection;
}

bridge::AnalysisRequest analysis_request(const AnalysisDraft& draft, bool transcript_available) {
  using Contract = bridge::ArtifactContract;
  const bool audio = draft.source == ArtifactContract::audio;
  const Contract source = audio ? Contract::audio : Contract::image;
  const Contract effective = audio && draft.kind == AIKind::summary && transcript_available
                                 ? Contract::transcript
                                 : source;
  Contract primary = Contract::summary;
  switch (draft.kind) {
    case AIKind::transcription:
      primary = Contract::transcript;
      break;
    case AIKind::recognition:
      primary = Contract::ocr_document;
      break;
    case AIKind::translation:
      primary = Contract::plain_translation;
      break;
    case AIKind::summary:
      // Only an image gets the cumulative contract. An audio draft with cumulative scope asks for
      // a plain summary, while request.scope still carries the draft's scope.
      primary = !audio && draft.scope == bridge::SummaryScope::cumulative
                    ? Contract::cumulative_summary
                    : Contract::summary;
      break;
  }
  bridge::InferenceSelection selection = draft.inference;
  // A model the draft names is kept, and another provider's missing model is passed on as missing.
  if (selection.provider == "apple" && !selection.model) {
    selection.model = composer_apple_default(draft.kind).model;
  }
  bridge::AnalysisRequest request;
  request.owner_id = draft.owner_id;
  request.source = effective;
  request.outputs.push_back({primary, std::move(selection)});
  // An audio summary with source text and no transcript asks for two outputs, the summary and a
  // transcript. Once a transcript exists it is the source itself, so only the summary is asked
  // for.
  const bool adds_source_text =
      draft.include_source_text &&
      (draft.kind == AIKind::translation || draft.kind == AIKind::summary) &&
      effective != Contract::transcript;
  if (adds_source_text) {
    request.outputs.push_back(
        {audio ? Contract::transcript : Contract::ocr_document,
         composer_apple_default(audio ? AIKind::transcription : AIKind::recognition)});
  }
  request.scope = draft.scope;
  request.language = draft.language;
  // Kinds other than summary have no use for the draft's template and send the fixed one.
  request.template_id = draft.kind == AIKind::summary ? draft.template_id : "general";
  // Only a provider's translation takes the user's options and context; the on-device
  // translator gets the neutral ones.
  if (draft.kind == AIKind::translation && draft.inference.provider != "apple") {
    request.translation.options = draft.translation_options;
    request.translation.context = {draft.translation_context.hint,
                                   draft.translation_context.additional_instruction};
  }
  // Only the main output is forced; source text added above is not in the list.
  request.force = {primary};
  return request;
}

// The first reason found wins, in this order: the recognizer's language, the provider's
// connection, the state of the chosen model, then a general text. A translation or summary is thus
// told about an unconnected provider before anything about its model.
std::optional<TextRef> composer_run_blocker(const AnalysisDraft& draft,
                                            const std::vector<records::ProviderSnapshot>& providers,
                                            const std::vector<records::InferenceTarget>& targets,
                                            const AIReadiness& readiness,
                                            bool transcript_available, DisplayLanguage language) {
  const bool audio = draft.source == ArtifactContract::audio;
  // A summary counts as transcribing only while the recording has no transcript; with one, the
  // language check is skipped. An audio translation is not checked for language either.
  const bool transcribes = audio && (draft.kind == AIKind::transcription ||
                                     (draft.kind == AIKind::summary && !transcript_available));
  if (transcribes && !readiness.transcription.empty() &&
      !readiness.installed.contains(draft.language) &&
      !readiness.can_install.contains(draft.language)) {
    const char* name = draft.language == bridge::RecognitionLanguage::japanese
                           ? "recognitionLanguage.japanese"
                           : "recognitionLanguage.english";
    return text_ref("AI", "appleTranscriber.languageUnsupported",
                    {resolve_text(text_ref("AI", name), language)});
  }
  // Transcription and recognition end here: their provider and model are not examined.
  if (draft.kind != AIKind::translation && draft.kind != AIKind::summary) return std::nullopt;
  const records::AIKind kind =
      draft.kind == AIKind::translation ? records::AIKind::translation : records::AIKind::summary;
  // This call alone decides whether the choice runs. Everything below only finds words for a
  // refusal, so each path from here returns a reason.
  if (selection_runs(draft.inference, providers, targets, kind)) return std::nullopt;
  const std::string& provider = draft.inference.provider;
  if (provider != kOnDeviceProvider) {
    const auto listed = std::find_if(providers.begin(), providers.end(),
                                     [&](const auto& snapshot) { return snapshot.id == provider; });
    if (listed == providers.end() || listed->state != "available") {
      // A provider missing from the list has no snapshot to take a display name from, so its id is
      // shown.
      const QString name = listed == providers.end()
                               ? QString::fromStdString(provider)
                               : provider_display_name(*listed, language);
      return text_ref("Settings", "analysisComposer.providerNotConnected", {name});
    }
  }
  // An on-device choice without a model is looked up under the default on-device model of the
  // kind, so that its reason can be found among the targets.
  const std::string model =
      draft.inference.model.value_or(provider == kOnDeviceProvider ? on_device_model(kind) : "");
  for (const auto& target : provider_targets(provider, targets, kind)) {
    if (target.model.id == model && target.model.state != records::AvailabilityState::available) {
      // A reason with its own on-device wording comes before the general availability message.
      if (auto on_device = on_device_reason(target.model.reason.value_or(""))) return on_device;
      return availability_message(target.model);
    }
  }
  // Reached when no unavailable target matches the chosen model, for example when the model is not
  // listed at all.
  return text_ref("Settings", "analysisComposer.choiceUnavailable");
}

AnalysisDraft runnable_draft(AnalysisDraft draft,
                             const std::vector<records::ProviderSnapshot>& providers,
                             const std::vector<records::InferenceTarget>& targets) {
  if (draft.kind != AIKind::translation && draft.kind != AIKind::summary) return draft;
  draft.inference =
      offered_selection(draft.inference, providers, targets, composer_records_kind(draft.kind));
  return draft;
}

bool composer_picker_says(const TextRef& reason, const AnalysisDraft& draft,
                          const std::vector<records::ProviderSnapshot>& providers,
                          const std::vector<records::InferenceTarget>& targets) {
  // The sheet shows a picker for these two kinds only.
  if (draft.kind != AIKind::translation && draft.kind != AIKind::summary) return false;
  // The picker's content is worked out afresh from these arguments, so the caller must pass the
  // same draft and lists the sheet shows.
  const auto content = inference_picker_content(draft.inference, providers, targets,
                                                composer_records_kind(draft.kind));
  return content.status_caption == reason;
}

// A choice is kept in the form of the screen settings, which hold the same fields: the one
// stored form there is for a language, scope, template, options and selection.
AnalysisComposerModel::AnalysisComposerModel(SettingsStore store, QObject* parent)
    : ObservedModel(parent), store_(std::move(store)) {
  // Tries all eight pairs of four kinds and two sources; a pair with nothing stored gets no entry,
  // and recalled then returns its draft unchanged.
  for (const AIKind kind :
       {AIKind::transcription, AIKind::recognition, AIKind::translation, AIKind::summary}) {
    for (const ArtifactContract source : {ArtifactContract::audio, ArtifactContract::image}) {
      const auto text = store_->string(composer_choice_key(kind, source));
      if (!text) continue;
      // With exceptions turned off, malformed text gives a discarded value instead of throwing out
      // of the constructor.
      const auto parsed = nlohmann::json::parse(text->toStdString(), nullptr, false);
      // A choice that cannot be read is no choice: the draft starts from the defaults.
      auto read = bridge::screen_settings_from(parsed, bridge::SettingsKeys::stored);
      if (!read) continue;
      // The selection is read from summary_inference whatever the kind. That works because submit
      // writes the same selection to both inference fields.
      choices_.insert_or_assign(
          std::pair{kind, source},
          Choice{read->target_language, read->template_id, read->summary_inference,
                 read->include_source_text, read->summary_scope, read->translation_options});
    }
  }
}

AnalysisDraft AnalysisComposerModel::recalled(AnalysisDraft draft) const {
  const auto found = choices_.find({draft.kind, draft.source});
  if (found == choices_.end()) return draft;
  const Choice& choice = found->second;
  // Id, owner, title, kind, source and translation context stay those of the draft passed in; the
  // context is not among the remembered choices.
  draft.language = choice.language;
  draft.template_id = choice.template_id;
  draft.inference = choice.inference;
  draft.include_source_text = choice.include_source_text;
  draft.scope = choice.scope;
  draft.translation_options = choice.translation_options;
  return draft;
}

void AnalysisComposerModel::present(AnalysisDraft draft) {
  // A draft swapped in during a submission would be shown the error of the one being sent.
  if (is_submitting_) return;
  draft_ = std::move(draft);
  error_.reset();
  emit changed();
}

void AnalysisComposerModel::dismiss() {
  if (is_submitting_) return;
  draft_.reset();
  error_.reset();
  emit changed();
}

void AnalysisComposerModel::set_draft(AnalysisDraft draft) {
  if (!draft_ || is_submitting_) return;
  // An error from an earlier attempt stays while the draft is edited; present, dismiss and the
  // next submission clear it.
  draft_ = std::move(draft);
  emit changed();
}

QCoro::Task<std::optional<AnalysisPlan>> AnalysisComposerModel::submit() {
  if (is_submitting_ || !draft_) co_return std::nullopt;
  // The copy lives in the coroutine, so the same values serve the request and the remembered
  // choice, whatever happens to the member during the waits.
  const AnalysisDraft draft = *draft_;
  // Compared by id alone: editing an accepted draft does not make it sendable again, a new id
  // does.
  if (accepted_draft_id_ == draft.id) co_return std::nullopt;
  if (!client_ && !send) co_return std::nullopt;
  // Set before the first wait, so a second call made meanwhile returns at the top.
  assign(is_submitting_, true);
  error_.reset();
  emit changed();
  const TextRef headline = text_ref("Screen", "aiStatus.failure");
  // Checked after each wait, because the model may be destroyed while the coroutine is suspended.
  const QPointer<AnalysisComposerModel> self(this);
  bool transcript_available = false;
  // Only an audio summary may read the transcript instead of the audio; asking first keeps
  // the recording from being transcribed twice.
  if (draft.source == ArtifactContract::audio && draft.kind == AIKind::summary && client_) {
    // This needs the client. With only `send` set, transcript_available stays false and the
    // summary is requested from the audio.
    auto reading = client_->analysis(draft.owner_id);
    auto snapshot = co_await reading;
    if (!self) co_return std::nullopt;
    if (!snapshot) {
      error_ = PresentationIssue::from(snapshot.error(), headline);
      // Each failure path must lower the flag, or present, dismiss, set_draft and submit would all
      // go on refusing.
      is_submitting_ = false;
      emit changed();
      co_return std::nullopt;
    }
    transcript_available = snapshot->transcript.has_value();
  }
  bridge::AnalysisRequest request = analysis_request(draft, transcript_available);
  // Only a starting value, since the result needs one; both branches below overwrite it.
  bridge::EngineResult<AnalysisPlan> sent = std::unexpected(bridge::EngineFailure::failed(""));
  if (send) {
    auto sending = send(std::move(request));
    sent = co_await sending;
  } else {
    auto sending = client_->submit_analysis(std::move(request));
    sent = co_await sending;
  }
  // If the model is gone the caller gets nothing, even when the engine accepted the plan, and the
  // choice is not remembered.
  if (!self) co_return std::nullopt;
  if (!sent) {
    error_ = PresentationIssue::from(sent.error(), headline);
    is_submitting_ = false;
    emit changed();
    co_return std::nullopt;
  }
  // Recorded only on acceptance, so a draft that failed can be sent again under the same id.
  accepted_draft_id_ = draft.id;
  choices_.insert_or_assign(
      std::pair{draft.kind, draft.source},
      Choice{draft.language, draft.template_id, draft.inference, draft.include_source_text,
             draft.scope, draft.translation_options});
  // Without a store the choice is still recalled, but only as long as this model lives.
  if (store_) {
    bridge::ScreenSettings kept(draft.language, false, false, draft.scope, draft.template_id);
    kept.include_source_text = draft.include_source_text;
    kept.translation_options = draft.translation_options;
    // Both fields take the one selection of the draft; the constructor relies on the summary one
    // being set for each kind.
    kept.translation_inference = draft.inference;
    kept.summary_inference = draft.inference;
    // A choice that could not be written is still this run's; the settings notice says why.
    (void)store_->set(
        composer_choice_key(draft.kind, draft.source),
        QString::fromStdString(bridge::to_json(kept, bridge::SettingsKeys::stored).dump()));
  }
  // The draft stays open after success; closing the composer takes a separate dismiss, which works
  // again once the flag is down.
  assign(is_submitting_, false);
  co_return std::move(*sent);
}

}  // namespace pellix::app

#include "moc_analysis_composer_model.cpp"
