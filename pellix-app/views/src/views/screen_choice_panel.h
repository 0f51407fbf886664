#pragma once

// A small floating panel that asks the user to pick one entry of a list (a display, a window)
// and waits for the answer. It always offers Refresh, so the caller can list again and ask anew,
// and Back when the caller has a step to go back to.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QPromise>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "platform/screen/window_catalog.h"

class QListWidget;
class QPushButton;
class QLabel;

namespace pellix::app {

struct ScreenChoiceResult {
  enum class Kind : unsigned char { chosen, back, refresh, cancelled };
  Kind kind = Kind::cancelled;
  std::string id;  // the chosen entry's
  bool operator==(const ScreenChoiceResult&) const = default;
};

class ScreenChoicePanel : public QDialog {
  Q_OBJECT

 public:
  ScreenChoicePanel(DisplayLanguage language, QWidget* parent = nullptr);

  // Shows the choices (none selected: Choose waits for the user's pick; no choice at all shows
  // the empty state) and waits; a request still open answers cancelled.
  QCoro::Task<ScreenChoiceResult> select(TextRef title,
                                         std::vector<platform::screen::ScreenChoice> choices,
                                         bool can_go_back, std::optional<TextRef> message);
  // Ends the open request with `result` and hides the panel; nothing when none is open.
  void finish(ScreenChoiceResult result);
  bool waiting() const { return answer_ != nullptr; }

 protected:
  void reject() override;

 private:
  DisplayLanguage language_;
  QLabel* title_;
  QLabel* message_;
  QListWidget* list_;
  QLabel* empty_;
  QPushButton* back_;
  QPushButton* refresh_;
  QPushButton* cancel_;
  QPushButton* choose_;
  std::shared_ptr<QPromise<ScreenChoiceResult>> answer_;
};

}  // namespace pellix::app
