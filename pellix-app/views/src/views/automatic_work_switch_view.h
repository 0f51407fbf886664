#pragma once

// A switch that turns on automatic work ("Summarize automatically", "Translate automatically"),
// wherever it stands, follows one rule: it turns on only while the provider chosen for the work
// runs it here, and a note beneath it says why it cannot (automatic_work_switch decides).

#include <QCheckBox>
#include <QLabel>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"
#include "models/analysis_model.h"
#include "records/analysis_enums.h"

namespace pellix::app {

// The note under such a switch, hidden until there is something to say.
QLabel* automatic_work_note(const char* name, QWidget* parent);

// Enables `box` and shows or hides `note` for the work of `kind` on `selection`.
void follow_automatic_work(QCheckBox* box, QLabel* note, const AnalysisModel& analysis,
                           const bridge::InferenceSelection& selection, records::AIKind kind,
                           DisplayLanguage language);

}  // namespace pellix::app
