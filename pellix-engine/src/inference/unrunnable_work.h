#pragma once

#include <optional>
#include <string>

#include "inference/inference_target.h"

namespace pellix::inference {

// Why work of `kind` on the selection can never run on this machine: the device's own service
// for it is unsupported here (no such engine exists, or the UI layer handed over no callback
// for it), which no setup changes, so such work fails at once instead of waiting for ever. None
// when it runs or may still run once set up; a provider's model that is missing today may come
// with the provider's next list, so a provider's work is never refused here.
std::optional<std::string> never_runs_reason(const Providers& providers,
                                             const records::InferenceSelection& selection,
                                             records::AIKind kind);

}  // namespace pellix::inference
