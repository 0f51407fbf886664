#pragma once

// What the engine reports about its inference providers: their state and usage limits, a started
// sign-in, and the models they offer. The records are the shared ones the engine writes (and the
// AI overview nests), read with its reader; a missing required key or an enumeration text outside
// its values fails the whole reply. Here are the few operations the UI layer adds to them.

#include <string>

#include "bridge/analysis_records.h"
#include "records/inference_records.h"

namespace pellix::bridge {

using records::InferenceTarget;
using records::ProviderLogin;
using records::ProviderSnapshot;
using records::ProviderUsageWindow;
using records::UsageAvailability;
using records::UsageScope;

// A provider the engine has told nothing about yet: not configured, usage not fetched.
ProviderSnapshot unreported_provider(std::string id, std::string name);
bool provider_available(const ProviderSnapshot& snapshot);

// The provider id and the model id joined by one colon.
std::string target_id(const InferenceTarget& target);
// The target's provider, model and default effort at the standard speed.
InferenceSelection target_selection(const InferenceTarget& target);
// Points `selection` at `target`'s provider, model and default effort; its speed stays when the
// model supports it (true) and falls back to standard otherwise (false).
bool apply(InferenceSelection& selection, const InferenceTarget& target);

}  // namespace pellix::bridge
