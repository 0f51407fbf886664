#pragma once

// The engine's documents that the UI layer holds as the shared records (the AI overview, the
// capabilities it is told, the provider states, targets and logins, a screen capture's analysis
// state). They are read with the records' own reader, the one the engine writes them with, so
// both sides agree on every key, default and enumeration text; a document that does not read
// fails with `failed` and the reader's description.

#include <string>
#include <string_view>

#include "bridge/engine_failure.h"
#include "records/ai_records.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/screen_snapshot.h"
#include "records/tag_only.h"

namespace pellix::bridge {

template <class T>
EngineResult<T> read_record(std::string_view text) {
  auto read = records::read_json<T>(text);
  if (!read) return std::unexpected(EngineFailure::failed(read.error().text()));
  return std::move(*read);
}

// An engine reply read into its record; the reply's own failure passes unchanged.
template <class T>
EngineResult<T> record_reply(bindings::ApiResult<std::string> reply) {
  if (!reply) return std::unexpected(EngineFailure::from(reply.error()));
  return read_record<T>(*reply);
}

}  // namespace pellix::bridge
