#pragma once

// The transcript tab's list: one row for each final segment of the shown page, then one for each
// live draft, each with a time stamp that plays the recording from there, the source (or the
// source being recognized) and the text. A page that changes keeps the rows of the segments it
// still holds and lays out only the rows whose text changed, so an update costs what changed,
// however long the meeting. While a run is live the list follows its newest words until the
// reader scrolls away from them; a row whose stamp was clicked stays in view, its stamp and
// first line first, while the player bar takes room from the list.

#include <QPointer>
#include <QScrollArea>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/analysis_records.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pellix::app {

class TranscriptList : public QScrollArea {
  Q_OBJECT

 public:
  TranscriptList(DisplayLanguage language, QWidget* parent = nullptr);
  ~TranscriptList() override;

  // Shows `page`'s final segments followed by its drafts. `live`: the run still hears new words,
  // which the list follows while the reader stays at its end.
  void show_page(const bridge::TranscriptPage& page, bool playable, bool live, int body_size);

 signals:
  // A row's time stamp was clicked; its row is kept in view from then on.
  void stamp_clicked(std::uint64_t start_frame);

 private:
  struct Row;
  // A row in `list_column`: the finals' or the drafts'.
  Row* make_row(QWidget* list_column);
  void fill_row(Row& row, const bridge::TranscriptSegment& segment, bool is_final);
  void keep_in_view(QWidget* row);
  void let_go_of_row();
  void show_kept_row();
  void range_changed();
  void follow_end();

  DisplayLanguage language_;
  QWidget* rows_widget_;
  QWidget* finals_widget_;
  QVBoxLayout* finals_layout_;
  QWidget* drafts_widget_;
  QVBoxLayout* drafts_layout_;
  // In the order shown; each owns its widget.
  std::vector<std::unique_ptr<Row>> rows_;
  std::string run_id_;
  std::uint64_t offset_ = 0;
  bool playable_ = false;
  bool live_ = false;
  int body_size_ = 0;
  // Whether the list shows its end: a live run's new words keep it there.
  bool at_end_ = true;
  // The row whose time stamp was clicked, kept in view; none once the reader scrolls.
  QPointer<QWidget> kept_row_;
  QPointer<QScrollArea> outer_page_;
};

}  // namespace pellix::app
