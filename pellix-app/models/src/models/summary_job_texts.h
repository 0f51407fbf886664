#pragma once

// What a summary job's provider answered, in words that say what to do about it: a refused API
// key names the provider whose key it is and where the key is entered again; a provider that
// asked to wait says when the job tries again.

#include <QString>
#include <optional>
#include <vector>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "records/inference_records.h"

namespace pellix::app {

// The sentence for a job whose API-key provider refused the key; none for any other failure or
// a provider that takes no key.
std::optional<TextRef> summary_key_rejection(
    const bridge::SummaryJob& job, const std::vector<records::ProviderSnapshot>& providers,
    DisplayLanguage language);

// The notice of an AI job that awaits its provider's key or sign-in: which provider, what it needs
// (a key entered for the first time, a key entered again after a refusal, or a sign-in) and
// where in the settings that is done; none for any other job. It is neither a failure nor a
// wait in line.
std::optional<TextRef> credentials_notice(bridge::AnalysisJobState state,
                                          const std::optional<std::string>& error,
                                          const std::string& provider_id,
                                          const std::vector<records::ProviderSnapshot>& providers,
                                          DisplayLanguage language);
// The state line of such a job: "Needs its API key" or "Needs sign-in", by its provider.
TextRef credentials_state_title(const std::string& provider_id);

// When a job that waits for its provider runs again, as a time of day on this machine; none while
// the job does not wait or the provider named no time.
std::optional<TextRef> summary_retry_text(const bridge::SummaryJob& job);

// Whether the job's error is shown as a failure: not while it only waits for its provider to take
// it again at a known time, which the retry text says instead, nor while it awaits its
// provider's key or sign-in, which the credentials notice says.
bool summary_failure_shown(const bridge::SummaryJob& job);

// The job's line beside the summary's start button: its state (a job awaiting credentials says
// what it needs, not "Needs setup"), with the count of parts done once there is one. A job that
// succeeded says only that: its parts are all done, and a summary short enough to be made in one
// pass never counts a part.
TextRef summary_progress_text(const bridge::SummaryJob& job, DisplayLanguage language);

// The details under a summary job's failure: the key's sentence when it applies, else the
// provider's own message for the error.
QString summary_failure_details(const bridge::SummaryJob& job,
                                const std::vector<records::ProviderSnapshot>& providers,
                                DisplayLanguage language);

}  // namespace pellix::app
