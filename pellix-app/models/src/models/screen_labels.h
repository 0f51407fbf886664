#pragma once

// The screen table's labels of four shared values. Other sections show them too (availability in
// the analysis view and the provider settings, AI kinds in the job list, save behaviours in the
// general settings), so each value has exactly one key, whatever the language.

#include "app/string_tables.h"
#include "bridge/capture_records.h"
#include "records/analysis_enums.h"

namespace pellix::app {

TextRef title(records::AvailabilityState state);
TextRef title(records::AIKind kind);
TextRef title(bridge::SaveBehavior behavior);
TextRef title(bridge::ScreenAudio audio);

}  // namespace pellix::app
