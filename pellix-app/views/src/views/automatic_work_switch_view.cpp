/*
 * Builds the caption note that goes with an automatic-work checkbox and sets the box's enabled
 * state and the note from what automatic_work_switch() derives from the selection, providers and
 * targets.
 */
#include "views/automatic_work_switch_view.h"

#include "models/machine_defaults.h"
#include "views/text.h"

namespace pellix::app {

QLabel* automatic_work_note(const char* name, QWidget* parent) {
  auto* note = new QLabel(parent);
  note->setObjectName(name);
  note->setWordWrap(true);
  caption_style(note);
  note->hide();
  return note;
}

void follow_automatic_work(QCheckBox* box, QLabel* note, const AnalysisModel& analysis,
                           const bridge::InferenceSelection& selection, records::AIKind kind,
                           DisplayLanguage language) {
  const AutomaticWorkSwitch state = automatic_work_switch(
      box->isChecked(), selection, analysis.providers(), analysis.targets(), kind);
  box->setEnabled(state.enabled);
  // Without a note the label keeps its previous text, which is harmless because it is hidden next.
  if (state.note) set_text(note, *state.note, language);
  note->setVisible(state.note.has_value());
}

}  // namespace pellix::app
