#pragma once

// The output so far of running AI jobs: one card per attempt with "Generating…", the text the
// job has produced, and for a translation each block as it arrives ("Translating…" until then).
// Cards are kept by attempt, so a growing text updates its card in place; a new attempt of the
// same job gets a new card. `displayed` is told once each time a card comes on screen.

#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/progress_records.h"

class QVBoxLayout;

namespace pellix::app {

class AIProgressView : public QWidget {
 public:
  using Displayed = std::function<void(const bridge::AIJobPreview&)>;

  AIProgressView(DisplayLanguage language, Displayed displayed = {}, QWidget* parent = nullptr);
  void set_previews(const std::vector<bridge::AIJobPreview>& previews);

 private:
  class Card;

  DisplayLanguage language_;
  Displayed displayed_;
  QVBoxLayout* layout_;
  std::map<std::string, Card*> cards_;
};

}  // namespace pellix::app
