#pragma once

// The application's on-device transcriber (English speech on PocketSphinx) and summarizer as the
// engine client installs them, so the engine reaches them through the callback tables. This
// platform has no on-device language model: the summarizer answers every generation as
// unavailable, and the engine takes summaries to the configured providers.

#include <memory>

#include "bridge/analysis_adapters.h"

namespace pellix::platform::speech {

std::shared_ptr<bridge::Transcriber> make_native_transcriber();
std::shared_ptr<bridge::Summarizer> make_native_summarizer();

}  // namespace pellix::platform::speech
