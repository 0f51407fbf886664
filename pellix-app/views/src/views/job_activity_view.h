#pragma once

// The job activity popover: a title row with a close button, the activity in one line, a tile
// per execution group, and the selected group's jobs (each with its kind, phase, wait reason,
// descendants and an Open button) with the group's resources. It only reads the job activity
// model. The job list is a list model that, on a new snapshot, touches only the rows whose job
// changed, so a queue of thousands costs a comparison, not a rebuild, per engine event.
// The job status button shows the same one line and opens the popover.

#include <QAbstractListModel>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bridge/job_activity.h"
#include "models/job_activity_model.h"

class QLabel;
class QListView;
class QToolButton;

namespace pellix::app {

class IssueView;

// The selected group's top-level jobs as list rows.
class JobActivityRows : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const bridge::JobActivityEntry& entry(int row) const {
    return jobs_[static_cast<std::size_t>(row)];
  }

  // Takes the group's jobs: rows kept by id at both ends are updated in place when they
  // changed, only the rows between are removed and inserted.
  void apply(const std::vector<bridge::JobActivityEntry>& jobs);
  // Rows announced as changed, removed or inserted by the last apply.
  std::size_t last_touched() const { return last_touched_; }
  // The small lines under a row's title (kind and phase, wait reason, descendants), counted when
  // the row changes so that laying out a long list reads no job.
  int caption_lines(int row) const { return caption_lines_[static_cast<std::size_t>(row)]; }

 private:
  std::vector<bridge::JobActivityEntry> jobs_;
  std::vector<int> caption_lines_;
  std::size_t last_touched_ = 0;
};

class JobActivityRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  JobActivityRowDelegate(DisplayLanguage language, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Where a row's Open button sits in the row's rectangle; the delegate leaves it free.
  QRect open_rect(const QStyleOptionViewItem& option) const;

 private:
  DisplayLanguage language_;
};

class JobActivityPanel : public QFrame {
  Q_OBJECT

 public:
  using Open = std::function<void(const bridge::JobActivityEntry&)>;

  JobActivityPanel(JobActivityModel& model, Open open, DisplayLanguage language,
                   QWidget* parent = nullptr);

  std::optional<bridge::JobActivityGroup> selected_group() const { return selected_; }
  bool resources_expanded() const;
  // A tile's action: another group is selected with its resources collapsed.
  void select(bridge::JobActivityGroup group);
  JobActivityRows& rows() { return *rows_; }
  QListView* job_list() const { return list_; }
  JobActivityRowDelegate& delegate() { return *delegate_; }

 signals:
  void close_requested();

 protected:
  // The list's viewport changed size or appeared: the Open buttons are placed again.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update_from_model();
  void update_details();
  // Each row on screen whose job has a target gets an Open button over its place; the buttons
  // are kept and reused as the rows scroll.
  void schedule_open_buttons();
  void place_open_buttons();
  QPushButton* make_open_button();

  JobActivityModel& model_;
  Open open_;
  DisplayLanguage language_;
  std::optional<bridge::JobActivityGroup> selected_;
  std::uint64_t shown_revision_ = 0;
  bool had_snapshot_ = false;

  QLabel* indicator_;
  QLabel* footer_;
  std::vector<QPushButton*> tiles_;
  IssueView* issue_;
  QWidget* header_;
  QLabel* group_title_;
  QLabel* group_count_;
  QLabel* empty_;
  QLabel* loading_;
  QListView* list_;
  JobActivityRows* rows_;
  JobActivityRowDelegate* delegate_;
  std::vector<QPushButton*> open_buttons_;
  bool open_buttons_scheduled_ = false;
  QToolButton* resources_toggle_;
  QLabel* resources_;
};

// The activity's state in one symbol: an orange warning while it cannot be read, else a dot
// while jobs run or wait, else nothing; never both.
void show_job_indicator(QLabel* indicator, const JobActivityModel& model);

// The workspace's job status button: the activity in one line; a click opens the popover under it.
class JobStatusButton : public QPushButton {
  Q_OBJECT

 public:
  JobStatusButton(JobActivityModel& model, JobActivityPanel::Open open, DisplayLanguage language,
                  QWidget* parent = nullptr);
  // The open popover, or none.
  JobActivityPanel* popover() const {
    return popover_ && popover_->isVisible() ? popover_ : nullptr;
  }
  void open_popover();

 private:
  JobActivityModel& model_;
  JobActivityPanel::Open open_;
  DisplayLanguage language_;
  QPointer<JobActivityPanel> popover_;
};

}  // namespace pellix::app
