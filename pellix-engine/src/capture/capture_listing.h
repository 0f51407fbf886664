#pragma once

// The library's capture items as the window lists them: an audio item shows its recording as the
// engine knows it now, since a live recording's row is only brought up to date at its end.

#include <expected>
#include <string>

#include "base/engine_error.h"
#include "records/capture_records.h"
#include "service/engine_state.h"

namespace pellix::capture {

// The item as the library lists it.
records::CaptureItem listed_item(engine::EngineState& engine, records::CaptureItem item);

// The JSON array of every listed item without those that belong to another item, newest first:
// the text of a list of listed_item()s, written as the library's rows are read, so that no list
// of items is held on the way. Only a failure of the library fails it.
std::expected<std::string, engine::EngineError> listed_items_json(engine::EngineState& engine);

// The JSON array of the listed top-level items awaiting the user's keep-or-discard answer,
// newest first: what a quit asks about, read without the rest of the library.
std::expected<std::string, engine::EngineError> undecided_items_json(engine::EngineState& engine);

}  // namespace pellix::capture
