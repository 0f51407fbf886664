/*
 * Turns the manual composer's selections, attachments, jobs and revisions into the short texts and
 * lists the window shows, from the arguments alone and with no state kept between calls. The model
 * names and the picture check share one lookup that takes the first target matching provider and
 * model, so both judge the same target when a pair is listed twice. The settings summary is built
 * on the names, and the caption on the picture check. Job rows and the shown input point into what
 * the caller passed, which must outlive them.
 */
#include "models/manual_composer.h"

#include <algorithm>

namespace pellix::app {
namespace {

// The pointer leads into `targets` and holds only while that vector is alive and unchanged. It is
// null when no model is named or none matches.
const records::InferenceTarget* manual_first_target(
    const std::string& provider, const std::optional<std::string>& model,
    const std::vector<records::InferenceTarget>& targets) {
  if (!model) return nullptr;
  auto found = std::find_if(targets.begin(), targets.end(), [&](const auto& target) {
    return target.provider_id == provider && target.model.id == *model;
  });
  return found == targets.end() ? nullptr : &*found;
}

}  // namespace

QString manual_inference_display_name(const bridge::InferenceSelection& selection,
                                      const std::vector<records::InferenceTarget>& targets,
                                      DisplayLanguage language) {
  if (selection.provider == "apple") {
    return resolve_text(text_ref("Inference", "provider.apple"), language);
  }
  if (const auto* target = manual_first_target(selection.provider, selection.model, targets)) {
    return QString::fromStdString(target->model.name);
  }
  // The model's id if there is one, else the provider's: codex with "gone" reads "gone", codex
  // without a model reads "codex".
  return QString::fromStdString(selection.model.value_or(selection.provider));
}

QString manual_settings_summary(const ManualComposerSettings& settings,
                                const std::vector<records::InferenceTarget>& targets,
                                DisplayLanguage language) {
  const QString translation =
      manual_inference_display_name(settings.translation_inference, targets, language);
  const QString summary =
      manual_inference_display_name(settings.summary_inference, targets, language);
  switch (settings.operation) {
    case ManualOperation::translation:
      return translation;
    case ManualOperation::summary:
      return summary;
    case ManualOperation::both:
      break;
  }
  // The displayed names are compared, not the selections, so two different models that read the
  // same are also written once.
  return translation == summary ? translation : translation + QStringLiteral(" / ") + summary;
}

bool manual_reads_visually(const bridge::InferenceSelection& selection, records::AIKind kind,
                           const std::vector<records::InferenceTarget>& targets) {
  std::optional<std::string> model = selection.model;
  // Without this step an on-device selection with no model would find no target and count as text
  // only. Any kind but summary takes the translation default.
  if (!model && selection.provider == "apple") {
    model = (kind == records::AIKind::summary ? bridge::apple_summary_default()
                                              : bridge::apple_translation_default())
                .model;
  }
  const auto* target = manual_first_target(selection.provider, model, targets);
  // An unknown image support counts as no; only a stated `supported` goes on to the signatures.
  if (!target || target->model.capabilities.image_input != records::Support::supported) {
    return false;
  }
  // Accepting images is not enough: a model with an image signature for summaries alone still
  // reads a translation's input as text.
  return std::any_of(target->model.signatures.begin(), target->model.signatures.end(),
                     [&](const records::CapabilitySignature& signature) {
                       return signature.operation == kind &&
                              signature.input == records::ArtifactContract::image;
                     });
}

TextRef manual_analysis_caption(const bridge::InferenceSelection& selection, records::AIKind kind,
                                const std::vector<records::InferenceTarget>& targets) {
  return text_ref("Manual", manual_reads_visually(selection, kind, targets)
                                ? "manual.visualAnalysis"
                                : "manual.textAnalysis");
}

QString manual_attachment_totals(const std::vector<bridge::ManualAttachment>& attachments,
                                 DisplayLanguage language) {
  std::uint64_t pages = 0;
  for (const auto& attachment : attachments) pages += attachment.pages;
  return resolve_text(text_ref("Manual", "manual.files", {QString::number(attachments.size())}),
                      language) +
         QStringLiteral(" · ") +
         resolve_text(text_ref("Manual", "manual.pages", {QString::number(pages)}), language);
}

std::vector<const bridge::ManualJobProgress*> manual_job_rows(
    const std::vector<bridge::ManualJobProgress>& jobs) {
  using State = bridge::AnalysisJobState;
  // Queued and running jobs are not settled, so they neither get replaced nor replace an earlier
  // failure.
  const auto settled = [](State state) {
    return state == State::succeeded || state == State::failed || state == State::cancelled ||
           state == State::interrupted;
  };
  // The size is unsigned, so ten is taken off only when there are more than ten jobs; otherwise it
  // would wrap. With 11 jobs the first one looked at is index 1.
  const std::size_t first = jobs.size() > 10 ? jobs.size() - 10 : 0;
  std::vector<const bridge::ManualJobProgress*> rows;
  for (std::size_t i = first; i < jobs.size(); ++i) {
    const auto& job = jobs[i].job;
    // A success gets no row itself, but the search below still finds it as the later job that
    // replaces an earlier failure.
    if (job.state == State::succeeded) continue;
    // The search starts just behind this job. For the last job that range is empty and `any_of` is
    // false, so the newest unsuccessful job keeps its row.
    const bool replaced =
        settled(job.state) && std::any_of(jobs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          jobs.end(), [&](const bridge::ManualJobProgress& later) {
                                            return later.job.kind == job.kind &&
                                                   settled(later.job.state);
                                          });
    if (!replaced) rows.push_back(&jobs[i]);
  }
  return rows;
}

QString manual_job_pages(const bridge::ManualJobProgress& job, DisplayLanguage language) {
  if (job.total_pages == 0) return {};
  // The word for pages comes from the counted string with an empty number; trimming removes the
  // gap the number leaves.
  return QString::number(job.completed_pages) + QStringLiteral(" / ") +
         QString::number(job.total_pages) + QLatin1Char(' ') +
         resolve_text(text_ref("Manual", "manual.pages", {QString()}), language).trimmed();
}

bool manual_offers_versions(const bridge::ManualSnapshot& snapshot) {
  // `front()` is reached only with exactly one revision, since it must not be called on an empty
  // list.
  return snapshot.revisions.size() > 1 ||
         (snapshot.revisions.size() == 1 &&
          snapshot.revisions.front().input.revision != snapshot.input.revision);
}

const bridge::ManualInput& manual_shown_input(const bridge::ManualSnapshot& snapshot,
                                              const std::string& revision_id) {
  for (const auto& revision : snapshot.revisions) {
    if (revision.id == revision_id) return revision.input;
  }
  return snapshot.input;
}

}  // namespace pellix::app
