/*
 * Builds the widgets of a capture's analysis page once, then has sync push the model's state into
 * them. A sync shows the current error, and with a snapshot present goes on to the action row, the
 * text area and the list of running analyses. The click handlers read what the last sync left
 * behind: tab_, row_reference_ and copied_. Actions go to the model and their outcome returns
 * through it, so the handlers do not touch the widgets. A change of the reading preferences takes
 * a shorter path and redraws the text area alone.
 */
#include "views/screen_analysis_view.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/capture_item_issue.h"
#include "models/screen_analysis.h"
#include "models/screen_controls.h"
#include "models/screen_labels.h"
#include "views/accessibility.h"
#include "views/ai_progress_view.h"
#include "views/analysis_output_view.h"
#include "views/analysis_text_view.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

// Forms the object name of the retry button by putting a fixed prefix before the contract's name.
// The length is passed along with the data, so the conversion does not rely on a terminating zero.
QString screen_analysis_contract_id(bridge::ArtifactContract contract) {
  return QStringLiteral("screenRetryOutput-") +
         QString::fromUtf8(bridge::contract_name(contract).data(),
                           static_cast<qsizetype>(bridge::contract_name(contract).size()));
}

// The cast carries the bare number from one enum to the other, so both must number their kinds
// alike. A kind inserted in only one of them would put the wrong title on a running analysis.
TextRef screen_analysis_kind_title(bridge::AIKind kind) {
  return title(static_cast<records::AIKind>(kind));
}

}  // namespace

// The model and the reading preferences are kept by reference and must outlive the view. The
// analyze callback may be empty, in which case a click on the button does nothing. Texts that
// depend on the capture are not set here: the analyze button and the state label stay blank until
// the first sync.
ScreenAnalysisView::ScreenAnalysisView(ScreenCaptureModel& model,
                                       const TextDisplayPreferences& reading,
                                       DisplayLanguage language, Analyze analyze, QWidget* parent)
    : QWidget(parent),
      model_(model),
      reading_(reading),
      language_(language),
      analyze_(std::move(analyze)) {
  setObjectName("screenAnalysis");
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(16);
  // Sits outside content_, so an error can be shown even when there is no capture.
  analysis_issue_ = new IssueView(language_, this);
  analysis_issue_->setObjectName("screenAnalysisIssue");
  stack->addWidget(analysis_issue_);
  empty_ = text_label(screen_text("screenView.empty"), language_, this);
  empty_->setObjectName("screenAnalysisNoCapture");
  caption_style(empty_);
  stack->addWidget(empty_);

  // Holds what needs a capture, so that sync can swap it for the empty notice with a single
  // visibility change.
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  capture_issue_ = new IssueView(language_, content_);
  capture_issue_->setObjectName("screenAnalysisCaptureIssue");
  column->addWidget(capture_issue_);
  no_original_ = text_label(screen_text("captureRetention.noOriginal"), language_, content_);
  no_original_->setObjectName("screenNoOriginal");
  caption_style(no_original_);
  column->addWidget(no_original_);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  analyze_button_ = new QPushButton(content_);
  analyze_button_->setObjectName("screenAnalyze");
  row->addWidget(analyze_button_);
  state_ = new QLabel(content_);
  state_->setObjectName("screenAnalysisState");
  caption_style(state_);
  row->addWidget(state_);
  retry_ = new QPushButton(content_);
  set_text(retry_, screen_text("analysisActions.retry"), language_);
  row->addWidget(retry_);
  cancel_ = new QPushButton(content_);
  cancel_->setObjectName("screenCancelOutput");
  set_text(cancel_, screen_text("analysisActions.cancel"), language_);
  row->addWidget(cancel_);
  row->addStretch(1);
  column->addLayout(row);
  execution_failure_ = new IssueView(language_, content_);
  execution_failure_->setObjectName("screenAnalysisFailure");
  column->addWidget(execution_failure_);

  scope_row_ = new QWidget(content_);
  auto* scope_layout = new QHBoxLayout(scope_row_);
  scope_layout->setContentsMargins(0, 0, 0, 0);
  scope_layout->addWidget(text_label(screen_text("screenView.summary"), language_, scope_row_));
  scopes_ = new QButtonGroup(scope_row_);
  scopes_->setExclusive(true);
  const std::pair<const char*, bridge::SummaryScope> kScopes[] = {
      {"screenView.current", bridge::SummaryScope::current},
      {"screenView.cumulative", bridge::SummaryScope::cumulative}};
  for (const auto& [key, scope] : kScopes) {
    auto* option = new QPushButton(scope_row_);
    option->setCheckable(true);
    // The options are push buttons, but only one of the group can be checked at a time, so they
    // carry the role of radio buttons.
    set_accessible_role(option, AccessibleRole::radio_button);
    option->setObjectName(scope == bridge::SummaryScope::current ? "screenScopeCurrent"
                                                                 : "screenScopeCumulative");
    set_text(option, screen_text(key), language_);
    // The scope's number doubles as the button's id: the click handler casts it back and sync_row
    // looks the button up by it. No scope may have the value -1, which Qt takes as a request to
    // pick an id itself.
    scopes_->addButton(option, static_cast<int>(scope));
    scope_layout->addWidget(option);
  }
  scope_layout->addStretch(1);
  column->addWidget(scope_row_);
  history_ = text_label(screen_text("screenView.historyDiscarded"), language_, content_);
  history_->setObjectName("screenHistoryDiscarded");
  caption_style(history_);
  column->addWidget(history_);
  conditions_ = new AnalysisConditionsView(language_, content_);
  conditions_->setObjectName("screenAnalysisConditions");
  column->addWidget(conditions_);
  original_disabled_ =
      text_label(text_ref("Inference", "provider.originalDisabled"), language_, content_);
  original_disabled_->setObjectName("screenOriginalDisabled");
  caption_style(original_disabled_);
  column->addWidget(original_disabled_);

  copy_row_ = new QWidget(content_);
  auto* copy_layout = new QHBoxLayout(copy_row_);
  copy_layout->setContentsMargins(0, 0, 0, 0);
  copy_layout->addStretch(1);
  auto* copy = new QPushButton(copy_row_);
  copy->setObjectName("screenCopy");
  set_text(copy, screen_text("screenView.copy"), language_);
  copy_layout->addWidget(copy);
  column->addWidget(copy_row_);
  text_ = new QPlainTextEdit(content_);
  text_->setObjectName("screenAnalysisText");
  text_->setReadOnly(true);
  text_->setTabChangesFocus(true);
  // The plain text, the analysis text and the previews have the same stretch because they take
  // turns in one place. sync_text leaves at most one of them visible, and a hidden widget takes no
  // room in the layout.
  column->addWidget(text_, 1);
  analysis_text_ = new AnalysisTextView(true, content_);
  analysis_text_->setObjectName("screenAnalysisResult");
  column->addWidget(analysis_text_, 1);
  previews_ = new AIProgressView(
      language_,
      [this](const bridge::AIJobPreview& preview) { model_.mark_preview_displayed(preview); },
      content_);
  previews_->setObjectName("screenAnalysisPreviews");
  column->addWidget(previews_, 1);
  status_ = new QLabel(content_);
  status_->setObjectName("screenAnalysisEmpty");
  caption_style(status_);
  column->addWidget(status_);

  running_ = new QWidget(content_);
  running_->setObjectName("screenOtherAnalyses");
  running_rows_ = new QVBoxLayout(running_);
  running_rows_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(running_);
  stack->addWidget(content_, 1);

  // The kind is worked out at the click from the tab last synced, so one connection serves all the
  // tabs.
  connect(analyze_button_, &QPushButton::clicked, this, [this] {
    if (analyze_) analyze_(kind_of(tab_));
  });
  // Acts on the run the row shows at the moment of the click, and does nothing when the row has
  // none.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (row_reference_) act(bridge::AnalysisAction::retry, *row_reference_);
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (row_reference_) act(bridge::AnalysisAction::cancel, *row_reference_);
  });
  // idClicked follows a click and not the setChecked call in sync_row, so showing the model's
  // scope does not write it back to the model.
  connect(scopes_, &QButtonGroup::idClicked, this, [this](int id) {
    if (!syncing_) model_.set_displayed_summary_scope(static_cast<bridge::SummaryScope>(id));
  });
  connect(copy, &QPushButton::clicked, this, [this] {
    // The whole text replaces whatever the clipboard held.
    QGuiApplication::clipboard()->setText(copied_);
  });
  // The visibility test matters because sync_text also reports results as displayed: a font change
  // while the page is hidden must not count as the reader seeing one. The snapshot test is needed
  // because sync_text dereferences it.
  connect(&reading_, &ObservedModel::changed, this, [this] {
    if (isVisible() && model_.snapshot()) sync_text(tab_);
  });
}

void ScreenAnalysisView::act(bridge::AnalysisAction action,
                             const bridge::AnalysisActionReference& reference) {
  // The outcome shows through the model: a failure as the action's issue, a success in the
  // snapshot it reads again.
  model_.perform(action, reference);
}

void ScreenAnalysisView::hideEvent(QHideEvent* event) {
  // Coming on screen again reports what it shows again.
  reported_result_.reset();
  QWidget::hideEvent(event);
}

void ScreenAnalysisView::sync(ScreenDetailTab tab) {
  syncing_ = true;
  // A result met on another tab counts as newly shown, while repeated syncs of the same tab keep
  // the mark and do not report it again.
  if (tab_ != tab) reported_result_.reset();
  tab_ = tab;
  analysis_issue_->show_issue(model_.current_analysis_error());
  const auto& snapshot = model_.snapshot();
  empty_->setVisible(!snapshot);
  content_->setVisible(snapshot.has_value());
  // The three steps below dereference the snapshot and may run only here. Without one, the hidden
  // content keeps its last state until a capture is there again.
  if (snapshot) {
    const bridge::CaptureItem& item = snapshot->item;
    capture_issue_->show_issue(capture_item_issue(item));
    no_original_->setVisible(!item.source_available);
    sync_row(tab);
    sync_text(tab);
    sync_running(tab);
  }
  syncing_ = false;
}

// Needs a snapshot. The run's reference is stored early because the pending test and the action's
// issue further down are both looked up by it.
void ScreenAnalysisView::sync_row(ScreenDetailTab tab) {
  const ScreenAnalysisRow row = analysis_row(model_, tab);
  set_text(analyze_button_, row.button, language_);
  analyze_button_->setEnabled(row.enabled);
  // The name follows the contract of the shown tab, so this single button changes its name as tabs
  // or scopes change.
  retry_->setObjectName(screen_analysis_contract_id(row.contract));
  // Cleared first, so that a tab without a run does not leave retry and cancel pointing at the run
  // of the tab before.
  row_reference_.reset();
  if (row.execution) row_reference_ = row.execution->reference;
  state_->setVisible(row.execution.has_value());
  if (row.execution) set_text(state_, job_state_title(row.execution->state), language_);
  execution_failure_->show_issue(
      row.execution && row.execution->error
          ? std::optional(analysis_failure_issue(screen_text("aiStatus.failure"),
                                                 *row.execution->error, language_))
          : std::nullopt);
  retry_->setVisible(row.execution && can_retry(*row.execution));
  cancel_->setVisible(row.execution && can_cancel(*row.execution));
  // From the click until the engine answers, so one click is one action.
  const bool pending = row_reference_ && model_.actions().is_pending(*row_reference_);
  retry_->setEnabled(!pending);
  cancel_->setEnabled(!pending);
  // The model's current error, already shown by sync, comes first. The issue of the row's own
  // action takes the place only when there is no such error.
  if (!model_.current_analysis_error() && row_reference_) {
    analysis_issue_->show_issue(model_.actions().issue(*row_reference_));
  }

  const bool summary = tab == ScreenDetailTab::summary;
  scope_row_->setVisible(summary);
  const bridge::SummaryScope scope = model_.displayed_summary_scope();
  // Checking one button unchecks the other, as the group is exclusive. The lookup gives null for a
  // scope that has no button, and the selection then stays as it was.
  if (auto* checked = scopes_->button(static_cast<int>(scope))) checked->setChecked(true);
  const auto& item = model_.snapshot()->item;
  // Concerns only a cumulative summary whose source is still available. With an incomplete history
  // the note shows for the cumulative scope and goes when the current scope is picked; without a
  // source, the notice about the missing original stands instead.
  history_->setVisible(summary && item.source_available &&
                       scope == bridge::SummaryScope::cumulative && !item.history_complete);
}

// Needs a snapshot. Chooses what fills the text area and gathers in conditions_of the id of the
// result whose conditions belong beside it. The id stays empty for previews and status lines,
// which hides the conditions box.
void ScreenAnalysisView::sync_text(ScreenDetailTab tab) {
  const ScreenSnapshot& snapshot = *model_.snapshot();
  const bridge::SummaryScope scope = model_.displayed_summary_scope();
  std::optional<std::string> conditions_of;
  // Hidden up front, so that only the branch which withholds the original text has to bring it
  // back.
  original_disabled_->setVisible(false);
  if (tab == ScreenDetailTab::original) {
    // Taken before the visibility of the source text is tested, so the conditions stay on show
    // even when the text itself is withheld.
    if (snapshot.document) conditions_of = snapshot.document->id;
    // Drops the cards left by a translation or summary tab, as the original has no previews.
    previews_->set_previews({});
    previews_->setVisible(false);
    if (model_.source_text_visible()) {
      show_text(analysis_text(snapshot, tab, scope), false);
    } else {
      copy_row_->setVisible(false);
      text_->setVisible(false);
      analysis_text_->setVisible(false);
      status_->setVisible(false);
      original_disabled_->setVisible(true);
    }
  } else {
    const bool translation = tab == ScreenDetailTab::translation;
    // The picked scope matters to summaries alone. With cumulative picked, the summary tab reads
    // the cumulative summary, while the translation tab still reads the translation and passes the
    // current scope on below.
    const auto& result = translation                              ? snapshot.translation
                         : scope == bridge::SummaryScope::current ? snapshot.current_summary
                                                                  : snapshot.cumulative_summary;
    const ScreenOutput output = output_of(result, kind_of(tab), snapshot,
                                          translation ? bridge::SummaryScope::current : scope);
    // Read afresh on each call, which is why the handler for changed preferences needs to call
    // nothing but this method.
    const TextDisplayEnvironment reading = reading_.environment();
    analysis_text_->set_markdown_enabled(reading.analysis_markdown_enabled);
    analysis_text_->set_body_size(reading.body_font_size);
    previews_->set_reading(reading.analysis_markdown_enabled, reading.body_font_size);
    const bool previewing = output.kind == ScreenOutput::Kind::previews;
    // The cards report each preview as displayed when they come on screen.
    previews_->set_previews(previewing ? output.previews : std::vector<bridge::AIJobPreview>{});
    previews_->setVisible(previewing);
    switch (output.kind) {
      case ScreenOutput::Kind::previews:
        copy_row_->setVisible(false);
        text_->setVisible(false);
        analysis_text_->setVisible(false);
        status_->setVisible(false);
        break;
      case ScreenOutput::Kind::result:
        conditions_of = output.result->id;
        show_text(output.text, true);
        // Only the last reported id is remembered: showing A, then B, then A again reports three
        // times, while repeated syncs of A report once. A result with empty text is not reported.
        // The id is stored before the model is told, so a sync set off by that call would not
        // report it twice.
        if (reported_result_ != output.result->id && !output.text.empty()) {
          reported_result_ = output.result->id;
          model_.mark_result_displayed(output.result->job_id);
        }
        break;
      case ScreenOutput::Kind::status:
        // Must come before the status text is set: empty text makes show_text reveal the line with
        // the "no words" message, which the next call then replaces. It also empties what Copy
        // would take.
        show_text(std::string(), true);
        set_text(status_, output.status, language_);
        break;
    }
  }
  // The box stands for the shown result even when the engine kept no conditions for it.
  conditions_->setVisible(conditions_of.has_value());
  if (conditions_of) {
    const bridge::AnalysisConditions* conditions = model_.conditions_of(*conditions_of);
    conditions_->show_conditions(conditions ? std::optional(*conditions) : std::nullopt);
  }
}

void ScreenAnalysisView::show_text(const std::string& text, bool analysis) {
  copied_ = QString::fromStdString(text);
  // Plain text is replaced only when it differs, because setPlainText would throw away the
  // reader's selection and scroll position on each sync.
  if (analysis) {
    analysis_text_->set_text(copied_, false);
  } else if (text_->toPlainText() != copied_) {
    text_->setPlainText(copied_);
  }
  // Empty text swaps the copy row and both text boxes for the status line. Only a length of zero
  // counts as empty, so a text of a single space is still shown and can be copied.
  copy_row_->setVisible(!text.empty());
  text_->setVisible(!analysis && !text.empty());
  analysis_text_->setVisible(analysis && !text.empty());
  status_->setVisible(text.empty());
  if (text.empty()) set_text(status_, screen_text("screenView.noWords"), language_);
}

void ScreenAnalysisView::sync_running(ScreenDetailTab tab) {
  const ScreenSnapshot& snapshot = *model_.snapshot();
  // The latest run of this tab and scope is singled out because the row above already stands for
  // it, and the list is for the others.
  const auto latest = model_.latest_execution(contract_of(tab, model_.displayed_summary_scope()));
  const auto active = active_executions(snapshot.executions,
                                        latest ? std::optional(latest->reference) : std::nullopt);
  std::vector<bridge::AnalysisActionReference> references;
  for (const auto& execution : active) references.push_back(execution.reference);
  running_->setVisible(!active.empty());
  // The same references in the same order leave the entries alone, so a sync does not destroy a
  // Cancel button while it is being pressed. A different order, such as B, A after A, B, builds
  // them anew.
  if (references == running_shown_) return;
  running_shown_ = references;
  // takeAt hands over the layout item, which must be deleted here, and gives null once the layout
  // is empty. The widget is deleted later instead of at once, since the click of its own Cancel
  // button may be what led here.
  while (QLayoutItem* old = running_rows_->takeAt(0)) {
    if (QWidget* widget = old->widget()) widget->deleteLater();
    delete old;
  }
  for (const auto& execution : active) {
    auto* entry = new QWidget(running_);
    auto* entry_row = new QHBoxLayout(entry);
    entry_row->setContentsMargins(0, 0, 0, 0);
    entry_row->addWidget(text_label(screen_analysis_kind_title(execution.kind), language_, entry));
    entry_row->addWidget(text_label(job_state_title(execution.state), language_, entry));
    if (can_cancel(execution)) {
      auto* cancel = new QPushButton(entry);
      set_text(cancel, screen_text("analysisActions.cancel"), language_);
      // The reference is copied into the handler, because the execution it comes from lives in a
      // local list that is gone by the time of a click.
      connect(cancel, &QPushButton::clicked, this, [this, reference = execution.reference] {
        act(bridge::AnalysisAction::cancel, reference);
      });
      entry_row->addWidget(cancel);
    }
    entry_row->addStretch(1);
    running_rows_->addWidget(entry);
  }
}

}  // namespace pellix::app

#include "moc_screen_analysis_view.cpp"
