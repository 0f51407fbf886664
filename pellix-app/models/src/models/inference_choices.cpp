/*
 * Works out what the inference picker shows and what a choice in it writes, from the lists passed
 * in and with no state of its own. Targets are narrowed in steps: by provider and kind of work,
 * then by connection and availability, then to one default. The choose functions and the picker's
 * content share those steps, so an entry is offered as enabled on the same grounds on which
 * choosing it succeeds. The last functions turn error codes and availability reasons into display
 * texts, trying specific matches before broad ones.
 */
#include "models/inference_choices.h"

#include <algorithm>
#include <string_view>

#include "models/on_device_failure_texts.h"
#include "models/provider_connections.h"
#include "models/screen_labels.h"

namespace pellix::app {
namespace {

// The engine's whole text for an AI call that was cancelled.
constexpr std::string_view kAiCancelledText = "AI cancelled";

TextRef inference_text(const char* key) { return text_ref("Inference", QString::fromUtf8(key)); }

// The result points into the caller's vector, so it lasts only as long as that vector is
// unchanged; null means the provider is not listed.
const records::ProviderSnapshot* inference_snapshot_of(
    const std::string& provider, const std::vector<records::ProviderSnapshot>& providers) {
  for (const auto& snapshot : providers) {
    if (snapshot.id == provider) return &snapshot;
  }
  return nullptr;
}

bool inference_has_fast(const records::ModelRuntimeInfo& model) {
  return std::find(model.supported_speeds.begin(), model.supported_speeds.end(),
                   records::InferenceSpeed::fast) != model.supported_speeds.end();
}

bool inference_supports(const records::ModelRuntimeInfo& model, records::AIKind kind) {
  return std::any_of(model.signatures.begin(), model.signatures.end(),
                     [kind](const auto& signature) { return signature.operation == kind; });
}

// A stored model wins. Without one, the on-device provider falls back to its model for `kind`, and
// any other provider is left with none, which the picker shows as an empty model.
std::optional<std::string> effective_model(const bridge::InferenceSelection& selection,
                                           records::AIKind kind) {
  if (selection.model) return selection.model;
  if (selection.provider == kOnDeviceProvider) return on_device_model(kind);
  return std::nullopt;
}

}  // namespace

std::string on_device_model(records::AIKind kind) {
  switch (kind) {
    case records::AIKind::transcription:
      return "apple.speech.transcription";
    case records::AIKind::recognition:
      return "apple.vision.text-recognition";
    case records::AIKind::translation:
      return "apple.translation.system-default";
    case records::AIKind::summary:
      return "apple.foundation.system-default";
  }
  // Covers a value outside the four cases, which would otherwise run off the end of the function.
  return "apple.foundation.system-default";
}

// Nothing of an earlier selection is carried over, so an effort or fast speed chosen for another
// provider is dropped.
bridge::InferenceSelection on_device_selection(records::AIKind kind) {
  return bridge::InferenceSelection{kOnDeviceProvider, on_device_model(kind), std::nullopt,
                                    bridge::InferenceSpeed::standard};
}

std::vector<records::InferenceTarget> provider_targets(
    const std::string& provider, const std::vector<records::InferenceTarget>& targets,
    records::AIKind kind) {
  std::vector<records::InferenceTarget> found;
  for (const auto& target : targets) {
    // Availability is deliberately not tested: the picker needs the unavailable targets too, to
    // name a stored model and say why it can't be used.
    if (target.provider_id == provider && inference_supports(target.model, kind)) {
      found.push_back(target);
    }
  }
  return found;
}

std::vector<records::InferenceTarget> selectable_targets(
    const std::string& provider, const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  const auto* snapshot = inference_snapshot_of(provider, providers);
  // The on-device provider needs no snapshot and no connection, but its targets must still pass
  // the availability test below.
  if (provider != kOnDeviceProvider && (!snapshot || snapshot->state != "available")) return {};
  std::vector<records::InferenceTarget> found;
  // The loop runs over a fresh vector, so moving elements out of it leaves the caller's targets
  // untouched.
  for (auto& target : provider_targets(provider, targets, kind)) {
    if (target.model.state == records::AvailabilityState::available) {
      found.push_back(std::move(target));
    }
  }
  return found;
}

std::optional<records::InferenceTarget> default_target(
    const std::string& provider, const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  auto selectable = selectable_targets(provider, providers, targets, kind);
  if (selectable.empty()) return std::nullopt;
  // The default mark is looked for after filtering. With A marked but unavailable, and B and C
  // available, the result is B, the first one left.
  const auto marked = std::find_if(selectable.begin(), selectable.end(),
                                   [](const auto& target) { return target.is_default; });
  return marked != selectable.end() ? *marked : selectable.front();
}

bridge::InferenceSelection with_target(bridge::InferenceSelection selection,
                                       const records::InferenceTarget& target) {
  // The effort is replaced along with the provider and model, so one the user had set for the
  // previous model does not survive; only the speed is carried over.
  selection.provider = target.provider_id;
  selection.model = target.model.id;
  selection.effort = target.default_effort;
  // An agent that names no default of its own is given one it may not list; the engine refuses
  // a model at an effort it does not list, so the first it lists is taken instead.
  if (!target.efforts.empty() &&
      (!selection.effort || std::find(target.efforts.begin(), target.efforts.end(),
                                      *selection.effort) == target.efforts.end())) {
    selection.effort = target.efforts.front();
  }
  if (selection.speed == bridge::InferenceSpeed::fast && !inference_has_fast(target.model)) {
    selection.speed = bridge::InferenceSpeed::standard;
  }
  return selection;
}

std::optional<bridge::InferenceSelection> choose_provider(
    const bridge::InferenceSelection& selection, const std::string& provider,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  // The on-device choice succeeds without looking at the targets, which matches its entry in the
  // picker being enabled unconditionally.
  if (provider == kOnDeviceProvider) return on_device_selection(kind);
  auto target = default_target(provider, providers, targets, kind);
  if (!target) return std::nullopt;
  return with_target(selection, *target);
}

std::optional<bridge::InferenceSelection> choose_model(
    const bridge::InferenceSelection& selection, const std::string& model,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  // Only the selected provider's targets are searched, so a model with the same id at another
  // provider is not picked up. An unavailable model is not found either, and the caller gets none.
  for (const auto& target : selectable_targets(selection.provider, providers, targets, kind)) {
    if (target.model.id == model) return with_target(selection, target);
  }
  return std::nullopt;
}

InferencePickerContent inference_picker_content(
    const bridge::InferenceSelection& selection,
    const std::vector<records::ProviderSnapshot>& providers,
    const std::vector<records::InferenceTarget>& targets, records::AIKind kind) {
  InferencePickerContent content;
  const bool on_device = selection.provider == kOnDeviceProvider;
  content.provider = selection.provider;
  // The on-device provider is put first by hand, so the loop below skips its snapshot; otherwise
  // it would be listed twice.
  content.providers.push_back({kOnDeviceProvider, inference_text("provider.apple"), {}, true});
  for (const auto& snapshot : providers) {
    if (snapshot.id == kOnDeviceProvider) continue;
    // This is the test choose_provider applies, so with the same lists an enabled entry always
    // leads to a selection.
    const bool enabled = default_target(snapshot.id, providers, targets, kind).has_value();
    content.providers.push_back(
        {snapshot.id, std::nullopt, QString::fromStdString(snapshot.name), enabled});
    // A provider that cannot be chosen says why: not connected (its panel's status), or
    // connected without a model for this work yet.
    if (!enabled) {
      content.provider_reasons.insert_or_assign(
          snapshot.id, snapshot.state == "available" ? inference_text("provider.noModelForWork")
                                                     : provider_status_text(snapshot, {}));
    }
  }
  // A stored provider that has dropped out of the list still gets a disabled entry under its raw
  // id, so that the current value has a row to show.
  if (!on_device && !inference_snapshot_of(selection.provider, providers)) {
    content.providers.push_back(
        {selection.provider, std::nullopt, QString::fromStdString(selection.provider), false});
  }

  const auto model = effective_model(selection, kind);
  const auto offered = provider_targets(selection.provider, targets, kind);
  const auto selectable = selectable_targets(selection.provider, providers, targets, kind);
  content.model = model.value_or("");
  std::optional<records::InferenceTarget> selected;
  // The chosen model is sought among all offered targets, not just the selectable ones, so an
  // unavailable model still supplies its name, efforts and status.
  if (model) {
    for (const auto& target : offered) {
      if (target.model.id == *model) {
        selected = target;
        break;
      }
    }
    const bool listed = std::any_of(selectable.begin(), selectable.end(),
                                    [&](const auto& target) { return target.model.id == *model; });
    if (!listed) {
      // A stored model that can't be selected goes to the top as a disabled entry. If "m1" is
      // offered but unavailable, it appears under its model name; if "m0" is in no target, the id
      // itself is shown. On the device the system model text replaces either.
      InferenceChoice current{*model, std::nullopt, QString::fromStdString(*model), false};
      if (on_device) {
        current.text = inference_text("provider.systemModel");
      } else if (selected) {
        current.verbatim = QString::fromStdString(selected->model.name);
      }
      content.models.push_back(std::move(current));
    }
  }
  for (const auto& target : selectable) {
    InferenceChoice choice{target.model.id, std::nullopt, QString::fromStdString(target.model.name),
                           true};
    if (target.model.identity == records::ModelIdentity::system_managed) {
      choice.text = inference_text("provider.systemModel");
    }
    content.models.push_back(std::move(choice));
  }

  content.advanced = !on_device;
  // With no matching target the image support is unknown, and the caption falls back to the one
  // for text.
  content.remote_caption = inference_text(selected && selected->model.capabilities.image_input ==
                                                          records::Support::supported
                                              ? "provider.remoteImages"
                                              : "provider.remoteText");
  // A known but unavailable model explains itself. A remote model that matches no target is judged
  // by the provider's first target, whatever work that one does: a declared catalogue there gives
  // the update text, anything else no caption.
  if (selected && selected->model.state != records::AvailabilityState::available) {
    content.status_caption = availability_message(selected->model);
  } else if (!selected && !on_device) {
    const auto first = std::find_if(targets.begin(), targets.end(), [&](const auto& target) {
      return target.provider_id == selection.provider;
    });
    if (first != targets.end() && first->model.catalogue == records::CataloguePolicy::declared) {
      content.status_caption = inference_text("provider.modelUpdateRequired");
    }
  }
  content.models_unavailable =
      !on_device && std::any_of(offered.begin(), offered.end(), [](const auto& target) {
        // One unavailable target is enough to set this, even when others can be chosen.
        return target.model.state != records::AvailabilityState::available;
      });

  if (selected && !selected->efforts.empty()) {
    for (const auto& effort : selected->efforts) {
      content.efforts.push_back(
          {effort, effort_title(effort), QString::fromStdString(effort), true});
    }
    // A stored effort the model does not list is added at the end, so the current value keeps an
    // entry: "low" and "high" with "medium" stored give three entries, the last under its raw
    // name.
    if (selection.effort && std::find(selected->efforts.begin(), selected->efforts.end(),
                                      *selection.effort) == selected->efforts.end()) {
      content.efforts.push_back(
          {*selection.effort, std::nullopt, QString::fromStdString(*selection.effort), true});
    }
    // A selection without an effort shows the target's default, or an empty value when there is
    // none.
    content.effort = selection.effort.value_or(selected->default_effort.value_or(""));
  }
  const bool stored_fast = selection.speed == bridge::InferenceSpeed::fast;
  // Stored fast keeps the speed picker visible even when the model lacks it; hidden, the selection
  // would hold a speed the user could neither see nor change.
  content.speed_shown = (selected && inference_has_fast(selected->model)) || stored_fast;
  const auto* snapshot = inference_snapshot_of(selection.provider, providers);
  const bool connected = snapshot && snapshot->state == "available";
  // Fast needs a connected provider as well as a model that has it. A model with fast at a
  // disconnected provider is therefore shown but disabled.
  content.fast_enabled = connected && selected && inference_has_fast(selected->model);
  if (content.speed_shown && !content.fast_enabled) {
    // The missing connection is reported first, and "unsupported" only once the provider is
    // connected, which includes the case where no target matches the stored model.
    content.fast_reason =
        inference_text(connected ? "provider.fast.unsupported" : "provider.fast.needsConnection");
  }
  return content;
}

std::optional<TextRef> effort_title(const std::string& effort) {
  struct Effort {
    const char* value;
    const char* key;
  };
  static constexpr Effort kEfforts[] = {
      {"none", "provider.effortNone"}, {"minimal", "provider.effortMinimal"},
      {"low", "provider.effortLow"},   {"medium", "provider.effortMedium"},
      {"high", "provider.effortHigh"}, {"xhigh", "provider.effortXhigh"},
      {"max", "provider.effortMax"},   {"ultra", "provider.effortUltra"},
  };
  // The match is exact, case included. For an unknown level the picker falls back to the raw name
  // it puts beside this title.
  for (const auto& entry : kEfforts) {
    if (effort == entry.value) return inference_text(entry.key);
  }
  return std::nullopt;
}

// Codes are matched anywhere in the text, so one wrapped in a longer message is still recognised;
// only the cancelled text must match in full. The steps run from provider codes through
// cancellation and context limits to on-device failures, and the first match ends the search.
QString provider_issue_message(const std::string& code, DisplayLanguage language) {
  struct Rule {
    const char* pattern;
    const char* key;
  };
  // The order decides, not where a code stands in the text.
  static constexpr Rule kRules[] = {
      {"provider_api_plan_required", "provider.apiPlanRequired"},
      {"provider_access_denied", "provider.accessDenied"},
      {"provider_certificate_refused", "provider.certificateRefused"},
      {"provider_image_too_large", "provider.imageLimit"},
      {"provider_image_dimensions_exceeded", "provider.imageLimit"},
      {"provider_service_tier_unavailable", "provider.fast.unavailable"},
      {"provider_rate_limited", "provider.waitingProvider"},
      {"provider_outcome_unknown", "provider.outcomeUnknown"},
      {"provider_model_unavailable", "provider.modelUnavailable"},
      {"provider_authentication_required", "provider.needsLogin"},
      // An agent whose program (or Pellix's own helper that starts it) cannot be run: trying
      // again will not help, the installation has to be mended.
      {"codex_start_failed", "provider.startFailed"},
      {"claude_start_failed", "provider.startFailed"},
      {"provider_", "provider.failed"},
      // A translation's answer the engine would not keep (a part past the size one answer may
      // have): the model's answer, not the user's text, was wrong.
      {"invalid_translation_output", "provider.failed"},
      {"codex_", "provider.failed"},
      {"claude_", "provider.failed"},
  };
  // The bare prefixes must stay behind the specific codes they would swallow:
  // "provider_rate_limited" has to meet its own rule before "provider_". A text holding both
  // "codex_start_failed" and "provider_rate_limited" gives the waiting text, since that rule
  // stands earlier in the table.
  for (const auto& rule : kRules) {
    if (code.find(rule.pattern) != std::string::npos) {
      return resolve_text(inference_text(rule.key), language);
    }
  }
  // The engine's whole text for a call that was cancelled, a user's Cancel most often: no
  // failure to explain, but never English in a Japanese window.
  if (code == kAiCancelledText) {
    return resolve_text(text_ref("Analysis", "analysisJobState.cancelled"), language);
  }
  // The engine's words for an input no model can take however it is cut (the context limit of a
  // summary, instructions that leave a translation no room, a translation longer than a result
  // may hold), fixed English texts that would otherwise reach the window as they are.
  static constexpr const char* kContextLimits[] = {"Model context limit exceeded",
                                                   "translation_instructions_exceed_budget",
                                                   "translation_output_too_large"};
  for (const char* limit : kContextLimits) {
    if (code.find(limit) != std::string::npos) {
      return resolve_text(text_ref("AI", "analysisFailure.contextLimit"), language);
    }
  }
  if (auto on_device = on_device_failure_text(code, language)) return *on_device;
  // A text nothing above recognises is shown unchanged, so a new engine code appears raw until it
  // gets a rule.
  return QString::fromStdString(code);
}

TextRef availability_message(const records::ModelRuntimeInfo& model) {
  const std::string reason = model.reason.value_or("");
  // Both reasons mean an update only under a declared catalogue. Under another policy they go on
  // to the checks below, and to the state's title if nothing there matches.
  if (model.reason && model.catalogue == records::CataloguePolicy::declared &&
      (reason == "declared_catalogue_missing" || reason == "provider_model_transport_unverified")) {
    return inference_text("provider.modelUpdateRequired");
  }
  if (reason == "provider_authentication_required") return inference_text("provider.needsLogin");
  if (reason == "provider_model_unavailable") return inference_text("provider.modelUnavailable");
  if (auto on_device = on_device_reason(reason)) return *on_device;
  // A model with no reason, or one not recognised above, is described by its availability state
  // alone.
  return title(model.state);
}

}  // namespace pellix::app
