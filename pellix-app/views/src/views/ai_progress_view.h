#pragma once

// The output so far of running AI jobs: one card per attempt with "Generating…", the text the
// job has produced, and for a translation each block as it arrives ("Translating…" until then).
// A summary's or a translation's text is analysis text (Markdown when the reader wants it, drawn
// at most every 200 ms while it grows); a transcript's stays plain, character for character.
// Cards are kept by attempt, so a growing text updates its card in place (and keeps its
// throttle); a new attempt of the same job gets a new card. `displayed` is told once each time a
// card comes on screen.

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
  // How analysis text reads: Markdown or plain, and the body size in points.
  void set_reading(bool markdown, int body_size);

 private:
  class Card;

  DisplayLanguage language_;
  Displayed displayed_;
  QVBoxLayout* layout_;
  std::map<std::string, Card*> cards_;
  bool markdown_ = true;
  int body_size_ = 0;
};

}  // namespace pellix::app
