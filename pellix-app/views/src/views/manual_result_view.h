#pragma once

// One result of a submitted manual input (a translation or a summary) as a block that opens and
// closes: its header names the version of the input it was made from and when it was made; open,
// it offers to show that version and to copy the result, then the text and the conditions it was
// made under.

#include <QFrame>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/string_tables.h"
#include "bridge/manual_records.h"
#include "bridge/pipeline_records.h"

class QToolButton;

namespace pellix::app {

class AnalysisConditionsView;
class AnalysisTextView;

class ManualResultView : public QFrame {
  Q_OBJECT

 public:
  ManualResultView(const bridge::ManualResult& result,
                   std::optional<bridge::AnalysisConditions> conditions,
                   std::optional<std::uint64_t> version, bool expanded,
                   std::function<void()> show_source, DisplayLanguage language,
                   QWidget* parent = nullptr);

  bool is_expanded() const;
  const std::string& result_id() const { return result_id_; }
  // The conditions arrive after the result: the block takes them in place, open or closed.
  void show_conditions(const std::optional<bridge::AnalysisConditions>& conditions);
  // The reader's body size and Markdown choice, which the text follows as they change.
  void set_reading(bool markdown, int points);
  // "Version 3 · <date>": a result whose version is unknown says 0.
  static QString header(std::optional<std::uint64_t> version, std::uint64_t created_at_ms,
                        DisplayLanguage language);

 private:
  std::string result_id_;
  QToolButton* disclosure_;
  QWidget* content_;
  AnalysisTextView* text_;
  AnalysisConditionsView* conditions_;
};

// The whole plain result on the clipboard, as stored (Markdown source, not the drawn text).
void copy_manual_result(const bridge::ManualResult& result);

}  // namespace pellix::app
