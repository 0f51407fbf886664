#pragma once

// What the manual composer tells about its choices without asking the engine: the one-line name
// of the models a run will use, whether a chosen model reads the input's pictures or only its
// text, the totals of the draft's attachments, and which of a submitted input's versions can be
// shown.

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/engine_client.h"
#include "models/manual_input_model.h"
#include "records/inference_records.h"

namespace pellix::app {

// The on-device provider is named by the string table whatever the targets (the engine's own
// name for it is not for the window); another provider's model is named by its first target,
// else by its id, else the provider's id stands.
QString manual_inference_display_name(const bridge::InferenceSelection& selection,
                                      const std::vector<records::InferenceTarget>& targets,
                                      DisplayLanguage language);
// The models of the chosen operation; both kinds joined by " / " unless they read the same.
QString manual_settings_summary(const ManualComposerSettings& settings,
                                const std::vector<records::InferenceTarget>& targets,
                                DisplayLanguage language);
// The chosen model takes the input's pictures for `kind`: its first target accepts images and
// has an image signature of that kind. A selection without a model is the provider's default,
// known only for the on-device provider.
bool manual_reads_visually(const bridge::InferenceSelection& selection, records::AIKind kind,
                           const std::vector<records::InferenceTarget>& targets);
// The "Manual" caption of that answer.
TextRef manual_analysis_caption(const bridge::InferenceSelection& selection, records::AIKind kind,
                                const std::vector<records::InferenceTarget>& targets);

// "2 files · 3 pages", in the window's language. Pages are summed wide: a count of millions of
// pages per file cannot wrap.
QString manual_attachment_totals(const std::vector<bridge::ManualAttachment>& attachments,
                                 DisplayLanguage language);

// The jobs a submitted input shows a row for: of its last ten, those that did not succeed, less
// a settled one after which a later job of its kind has settled too: a retry, wherever it ran,
// replaces the failure it retried. In the engine's order.
std::vector<const bridge::ManualJobProgress*> manual_job_rows(
    const std::vector<bridge::ManualJobProgress>& jobs);
// "2 / 5 pages" of a job, in the window's language; empty for an input without pages, whose
// count would only say "0 / 0".
QString manual_job_pages(const bridge::ManualJobProgress& job, DisplayLanguage language);

// A submitted input offers its versions when it has more than one, or one that is not the
// input as it stands.
bool manual_offers_versions(const bridge::ManualSnapshot& snapshot);
// The input a submitted-input card shows for the chosen revision; an unknown one is the input
// as it stands.
const bridge::ManualInput& manual_shown_input(const bridge::ManualSnapshot& snapshot,
                                              const std::string& revision_id);

}  // namespace pellix::app
