/*
 * Works out which model a selection leads to and whether it can run now. executor_over starts from
 * the declared binding and corrects it with live state, either from the provider registry or from
 * the installed native callbacks. The job questions (readiness, never runs, required availability)
 * all read the state and reason of that one result, so they agree on what a model's state means.
 * inference_targets applies the same resolution to the default on-device choices and to each
 * provider's list. Nothing is cached here, so each call sees the providers as they are at that
 * moment.
 */
#include "inference/inference_target.h"

#include <algorithm>
#include <utility>

#include "core/inference/inference_selection.h"
#include "core/inference/model_availability.h"
#include "core/models/executor_binding.h"
#include "core/models/known_model.h"
#include "core/models/model_runtime_info.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/provider_failure.h"
#include "inference/unrunnable_work.h"

namespace pellix::inference {
namespace {

using records::AvailabilityState;
using records::RuntimeBindingId;
using records::Support;

// Keeps the signatures free of duplicates and in the order they were added, so a caller may add
// one that the model already has.
void add_signature(records::ModelRuntimeInfo& model, records::CapabilitySignature signature) {
  if (std::find(model.signatures.begin(), model.signatures.end(), signature) ==
      model.signatures.end()) {
    model.signatures.push_back(signature);
  }
}

// The entry of the provider's list that names the model: the same id, or an id leading to the
// same built-in row.
const InferenceModel* listed_model(const std::vector<InferenceModel>& models,
                                   std::string_view provider, std::string_view model_id) {
  // `row` must be set before rows are compared: two unknown ids both parse to nothing and would
  // otherwise count as equal. The first match in list order wins. The result points into `models`,
  // so that list must outlive it.
  const auto row = models::KnownModel::parse(provider, model_id);
  for (const auto& entry : models) {
    if (entry.id == model_id) return &entry;
    if (row && models::KnownModel::parse(provider, entry.id) == row) return &entry;
  }
  return nullptr;
}

// `listed`, when given, is the provider's list as the caller read it for this very target.
void correct_provider_backed(const InferenceRuntime& registry, ResolvedTarget& target,
                             const std::shared_ptr<GenerationProvider>& generator,
                             const std::vector<InferenceModel>* listed) {
  auto& model = target.model;
  const std::string& provider_id = target.selection.provider;
  // A copy, because the model may be replaced below while its original id is still needed to
  // search the provider's list.
  const std::string model_id = model.id;
  auto control = registry.provider(provider_id);
  // A provider without a control side counts as not declaring a catalogue, and the whole list and
  // snapshot step below is skipped for it.
  const bool declared = control && (*control)->declares_catalogue();
  if (control) {
    model.catalogue = declared ? records::CataloguePolicy::declared : records::CataloguePolicy::runtime;
  }
  const bool built_in = models::model_spec_for_provider(provider_id, model_id) != nullptr;
  bool known_to_generator = false;
  if (auto entry = generator->catalogue_model(model_id)) {
    // The generator's entry replaces the whole record, so the capability and availability
    // corrections have to come after it.
    model = std::move(*entry);
    known_to_generator = true;
  }
  const auto capabilities = generator->capabilities();
  if (!declared) {
    if (capabilities.aligned_output) model.capabilities.structured_generation = Support::supported;
    // With a catalogue known only at run time, what the generator can do fills in the model. With
    // a declared catalogue, a model found neither among the built-in rows nor by the generator is
    // marked unsupported instead.
    add_aligned_translation(model, capabilities);
  } else if (!built_in && !known_to_generator) {
    model.state = AvailabilityState::unsupported;
    model.reason = std::string(kDeclaredCatalogueMissing);
  }
  if (control) {
    const auto snapshot = (*control)->snapshot();
    // `read` is declared outside the branch because `listed`, and the entry found in it, point
    // into it until the end of this block.
    std::vector<InferenceModel> read;
    if (listed == nullptr) {
      read = (*control)->models();
      listed = &read;
    }
    const auto& list = *listed;
    // Recorded from the same list that decides the model's availability, so that
    // queued_job_readiness need not read it again.
    target.provider_listed_none = list.empty();
    const auto* entry = listed_model(list, provider_id, model_id);
    if (entry != nullptr) {
      model.name = entry->name;
      model.supported_speeds = entry->supported_speeds;
      // A model described by a built-in row or a declared catalogue takes the advertised
      // modalities by a different rule from one known only through the provider's list.
      if (built_in || declared) {
        models::restrict_modalities(model.capabilities, entry->input_modalities);
      } else {
        models::apply_advertised_modalities(model.capabilities, entry->input_modalities);
      }
    }
    apply_provider_availability(model, snapshot.state, entry != nullptr);
    model.runtime_version = snapshot.runtime_version;
    // Set after the modalities are applied, so a list that advertises audio does not leave audio
    // input switched on.
    model.capabilities.audio_input = Support::unsupported;
  }
  const bool takes_images = generator->accepts_images();
  // Image input needs both sides: a model that takes images is still marked unsupported when its
  // generator does not accept them.
  if (!takes_images) model.capabilities.image_input = Support::unsupported;
  // Built-in and declared models are left out here. For the rest, image input that survived the
  // checks above becomes usable through explicit signatures, one for translation and one for
  // summary.
  if (!built_in && !declared && model.capabilities.image_input == Support::supported &&
      takes_images) {
    add_signature(model, {records::AIKind::translation, records::ArtifactContract::image,
                          records::ArtifactContract::plain_translation});
    add_signature(model, {records::AIKind::summary, records::ArtifactContract::image,
                          records::ArtifactContract::summary});
  }
}

// The effort a selection of the listed model starts with. A list says "no effort" with an empty
// default (Claude Code's models without effort levels), but a selection says it by having none:
// an empty effort is no valid selection, and one such model would fail the whole target list.
std::optional<std::string> listed_default_effort(const InferenceModel& entry) {
  if (entry.default_effort && !entry.default_effort->empty()) return entry.default_effort;
  return std::nullopt;
}

// Whether the UI layer installed the callback that serves an on-device binding.
bool native_installed(const NativeProviders& natives, RuntimeBindingId binding) {
  switch (binding) {
    case RuntimeBindingId::foundation_models: return natives.summarizer() != nullptr;
    case RuntimeBindingId::vision: return natives.recognizer() != nullptr;
    case RuntimeBindingId::speech: return natives.transcriber() != nullptr;
    case RuntimeBindingId::translation: return natives.translator() != nullptr;
    // Bindings without a callback here count as not installed, which makes executor_over report
    // them as unsupported.
    default: return false;
  }
}

std::expected<ResolvedTarget, engine::EngineError> executor_over(
    const Providers& providers, const records::InferenceSelection& selection, records::AIKind kind,
    const std::vector<InferenceModel>* listed) {
  // The declared binding may change the provider and the model, so the code below works with
  // `target.selection` and not with the selection passed in.
  auto bound = models::declared_executor(selection, kind);
  if (!bound) return std::unexpected(analysis_failure(std::move(bound.error())));
  ResolvedTarget target{std::move(bound->selection), std::move(bound->model)};
  if (provider_backed(target.model.binding)) {
    auto generator = providers.registry.generator(target.selection.provider);
    if (!generator) return std::unexpected(analysis_failure(std::move(generator.error())));
    // The list given is that of the provider asked for, which the binding may have changed.
    correct_provider_backed(providers.registry, target, *generator,
                            target.selection.provider == selection.provider ? listed : nullptr);
  } else if (native_installed(providers.natives, target.model.binding)) {
    // When the callback side reports nothing for this kind, the declared state and reason stay as
    // they are.
    if (auto reported = providers.natives.capability(kind)) {
      target.model.state = reported->state;
      target.model.reason = reported->reason;
    }
  } else {
    target.model.state = AvailabilityState::unsupported;
    target.model.reason = std::string(kAdapterNotRegistered);
  }
  // Runs last and for all three branches, so it works on the corrected model.
  models::add_document_signatures(target.model);
  return target;
}

}  // namespace

std::expected<ResolvedTarget, engine::EngineError> executor(
    const Providers& providers, const records::InferenceSelection& selection,
    records::AIKind kind) {
  // Without a list from the caller, the provider's models are read during the resolution.
  return executor_over(providers, selection, kind, nullptr);
}

QueuedJobReadiness queued_job_readiness(const Providers& providers,
                                        const records::InferenceSelection& selection,
                                        records::AIKind kind) {
  using Verdict = QueuedJobReadiness::Verdict;
  auto target = executor(providers, selection, kind);
  // A target that fails to resolve gets the same default result as an available one; the failure
  // is not turned into a reason to wait.
  if (!target || target->model.state == AvailabilityState::available) return {};
  std::string reason = target->model.reason.value_or(std::string(kProviderUnavailable));
  const bool rests_on_list =
      reason == kDeclaredCatalogueMissing || reason == kProviderModelUnavailable;
  // The list the target was built from decides: a second read could see models that came after
  // the reason was formed, and park the job on a reason that no longer holds.
  if (rests_on_list && provider_backed(target->model.binding) && target->provider_listed_none) {
    // An empty list says nothing yet about one model. If the reason is kProviderModelUnavailable
    // and the list was empty, the verdict is undecided; with one other model listed, the same
    // reason gives awaits_setup.
    return {Verdict::undecided, std::move(reason)};
  }
  return {Verdict::awaits_setup, std::move(reason)};
}

std::optional<std::string> never_runs_reason(const Providers& providers,
                                             const records::InferenceSelection& selection,
                                             records::AIKind kind) {
  auto target = executor(providers, selection, kind);
  // Only an unsupported on-device target gives a reason here. A provider-backed one is left out
  // even when unsupported, since its state follows from a list and a snapshot that can change. A
  // failed resolution gives none either.
  if (!target || target->model.state != AvailabilityState::unsupported ||
      provider_backed(target->model.binding)) {
    return std::nullopt;
  }
  return target->model.reason.value_or(std::string(kProviderUnavailable));
}

std::optional<std::string> require_available(const Providers& providers,
                                             const records::InferenceSelection& selection,
                                             records::AIKind kind) {
  // Undecided and awaits_setup both count as not available here; a caller that must tell them
  // apart needs queued_job_readiness.
  auto readiness = queued_job_readiness(providers, selection, kind);
  if (readiness.verdict == QueuedJobReadiness::Verdict::runs) return std::nullopt;
  return std::move(readiness.reason);
}

records::InferenceSelection resolve_default_model(const InferenceRuntime& registry,
                                                  const records::InferenceSelection& selection) {
  // Only a missing effort is filled in. A selection that has one, or that is Apple's, comes back
  // unchanged, and a missing model stays missing.
  if (selection.effort || is_apple(selection)) return selection;
  std::optional<std::string> effort;
  if (selection.model) {
    if (auto control = registry.provider(selection.provider)) {
      for (const auto& entry : (*control)->models()) {
        // Ids must match exactly here, unlike in listed_model. The first match settles the effort,
        // even when that entry has no default.
        if (entry.id != *selection.model) continue;
        effort = listed_default_effort(entry);
        break;
      }
    }
  }
  return records::InferenceSelection{selection.provider, selection.model, std::move(effort),
                                     selection.speed};
}

bool wait_condition_met(const InferenceRuntime& registry, std::string_view provider_id,
                        records::AnalysisJobState state, std::optional<std::uint64_t> retry_at_ms,
                        const std::optional<std::string>& error, std::uint64_t now_ms) {
  switch (state) {
    case records::AnalysisJobState::WaitingForProvider:
      // The retry time itself counts as reached: with a retry at 5000, 4999 is too early and 5000
      // is enough. Without a retry time the condition is not met.
      return retry_at_ms && now_ms >= *retry_at_ms;
    case records::AnalysisJobState::AwaitingSetup: {
      auto control = registry.provider(provider_id);
      if (!control) return false;
      if ((*control)->snapshot().state != providers::kAvailableState) return false;
      // An available provider frees the job only if it has no recorded error or a setup error;
      // with another error it keeps waiting.
      return !error || is_setup_error(*error);
    }
    // The other states wait on nothing that is checked here.
    default: return true;
  }
}

std::expected<std::vector<records::InferenceTarget>, engine::EngineError> inference_targets(
    const Providers& providers) {
  std::vector<records::InferenceTarget> targets;
  // On-device targets come first, one for each kind with its default selection, no efforts and
  // marked as default. One failed resolution, here or in the loop below, fails the whole list.
  for (auto kind : {records::AIKind::recognition, records::AIKind::transcription,
                    records::AIKind::translation, records::AIKind::summary}) {
    auto target = executor(providers, default_for(kind), kind);
    if (!target) return std::unexpected(std::move(target.error()));
    targets.push_back(records::InferenceTarget{std::string(models::kAppleProvider),
                                               std::move(target->model), {}, std::nullopt, true});
  }
  for (const auto& provider : providers.registry.providers()) {
    const std::string id = provider->id();
    // Each of its models is resolved against this one read of the list: a read per model made
    // the overview, asked for at every change of an owner, cost the square of the list.
    const std::vector<InferenceModel> listed = provider->models();
    for (const auto& entry : listed) {
      const auto effort = listed_default_effort(entry);
      // Each listed model is resolved once, for summary at standard speed, with the effort that is
      // also reported as its default.
      records::InferenceSelection selection{id, entry.id, effort,
                                            records::InferenceSpeed::standard};
      auto target = executor_over(providers, selection, records::AIKind::summary, &listed);
      if (!target) return std::unexpected(std::move(target.error()));
      targets.push_back(records::InferenceTarget{id, std::move(target->model), entry.efforts,
                                                 effort, entry.is_default});
    }
  }
  return targets;
}

}  // namespace pellix::inference
