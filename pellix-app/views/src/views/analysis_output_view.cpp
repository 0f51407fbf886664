/*
 * Presents a finished or running analysis: what state it is in, which actions it offers, and the
 * conditions it was made under. AnalysisOutputView takes an execution snapshot, shows Retry and
 * Cancel as they apply, and passes clicks on as action_requested instead of acting itself.
 * AnalysisConditionsView is a collapsible list of rows that is rebuilt only when a key made from
 * the conditions changes. The free functions turn error codes, template ids and languages into
 * texts, and the composer sheet uses some of them as well.
 */
#include "views/analysis_output_view.h"

#include <QApplication>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "models/inference_choices.h"
#include "models/translation_style_rules.h"
#include "views/accessibility.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {

namespace {

// The key is only compared for equality, never taken apart again. A new row in show_conditions()
// needs its field here too, or the view would keep the old rows when only that field changes.
// Absent enums become -1 to stay apart from real values: artifact "a1" with nothing else set gives
// "a1|0|-1||0|-1".
QString analysis_conditions_key(const bridge::AnalysisConditions& c) {
  // The shown rows follow these fields only.
  QString key = QString::fromStdString(c.artifact_id) + '|' +
                QString::number(c.created_at_ms.value_or(0)) + '|' +
                QString::number(c.language ? static_cast<int>(*c.language) : -1) + '|' +
                QString::fromStdString(c.template_id.value_or("")) + '|' +
                QString::number(c.template_version.value_or(0)) + '|' +
                QString::number(c.scope ? static_cast<int>(*c.scope) : -1);
  // Added only when present, so conditions without an inference differ from those with an empty
  // one. A provider "apple" without model or effort, at a speed whose value is 0, adds
  // "|apple::0".
  if (c.inference) {
    key += '|' +
           QString::fromStdString(c.inference->provider + ':' + c.inference->model.value_or("") +
                                  ':' + c.inference->effort.value_or("")) +
           QString::number(static_cast<int>(c.inference->speed));
  }
  // The last two flags are written as adjacent digits: "10" means a hint without an additional
  // instruction, "01" the reverse. The texts themselves are not part of the key because the rows
  // do not show them.
  if (c.translation) {
    const bridge::TranslationConditions& t = *c.translation;
    key += '|' + QString::fromStdString(t.options.style_id + ':' + t.style_name) + ':' +
           QString::number(t.style_version) + ':' +
           QString::number(static_cast<int>(t.options.wording)) + ':' +
           QString::number(static_cast<int>(t.options.english_variant)) + ':' +
           QString::number(t.has_hint) + QString::number(t.has_additional_instruction);
  }
  return key;
}

// Exactly one of text and ref is used. With data set, the text appears as given and ref is
// ignored; otherwise ref is resolved in the language and text is ignored, which is why callers
// pass {} for the other one. The value can be selected with the mouse so that it can be copied.
QLabel* analysis_conditions_value(const QString& text, bool data, const TextRef& ref,
                                  DisplayLanguage language, QWidget* parent) {
  auto* value = new QLabel(parent);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (data) {
    set_data_text(value, text);
  } else {
    set_text(value, ref, language);
  }
  return value;
}

}  // namespace

// The caller chooses the headline for its context, while the detail comes from the error code by
// way of provider_issue_message().
PresentationIssue analysis_failure_issue(TextRef headline, const std::string& error,
                                         DisplayLanguage language) {
  return PresentationIssue::with_code(std::move(headline), provider_issue_message(error, language));
}

// Works on its own copy, so the issue held by a model keeps its raw code and can be explained
// again in another language. An absent issue, or one without details, comes back unchanged.
std::optional<PresentationIssue> explained_provider_issue(std::optional<PresentationIssue> issue,
                                                          DisplayLanguage language) {
  if (issue && issue->details) {
    issue->details = provider_issue_message(issue->details->toStdString(), language);
  }
  return issue;
}

// For the three listed ids the name argument is ignored and a translated one is used: "meeting"
// leads to the key "summaryTemplate.meeting.name". Any other id returns the name as given. A
// further built-in template needs its id here and a string in the table, or its stored name
// appears in every language.
QString summary_template_name(const std::string& id, const std::string& name,
                              DisplayLanguage language) {
  if (id == "general" || id == "meeting" || id == "speech") {
    return resolve_text(
        text_ref("Analysis", QString::fromStdString("summaryTemplate." + id + ".name")), language);
  }
  return QString::fromStdString(name);
}

// Anything other than Japanese gets the English title, so a third language in the enum needs its
// own branch here.
TextRef recognition_language_title(bridge::RecognitionLanguage language) {
  return text_ref("AI", language == bridge::RecognitionLanguage::japanese
                            ? "recognitionLanguage.japanese"
                            : "recognitionLanguage.english");
}

// Starts hidden, since without an execution there is nothing to show; show_execution() makes it
// visible.
AnalysisOutputView::AnalysisOutputView(DisplayLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
  setObjectName("analysisOutput");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* row = new QHBoxLayout;
  retry_ = new QPushButton(this);
  retry_->setObjectName("analysisRetryOutput");
  set_text(retry_, text_ref("Screen", "aiStatus.retrySaved"), language_);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("analysisCancelOutput");
  set_text(cancel_, text_ref("Analysis", "analysisView.cancel"), language_);
  row->addWidget(retry_);
  row->addWidget(cancel_);
  row->addStretch();
  layout->addLayout(row);
  state_ = new QLabel(this);
  state_->setObjectName("analysisOutputState");
  caption_style(state_);
  layout->addWidget(state_);
  failure_ = new IssueView(language_, this);
  failure_->setObjectName("analysisOutputFailure");
  layout->addWidget(failure_);
  action_issue_ = new IssueView(language_, this);
  action_issue_->setObjectName("analysisActionIssue");
  layout->addWidget(action_issue_);
  connect(retry_, &QPushButton::clicked, this, [this] {
    // The reference is read at the moment of the click, so the action goes to the execution shown
    // last and not to the one present when the button was connected.
    if (execution_) emit action_requested(bridge::AnalysisAction::retry, execution_->reference);
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (execution_) emit action_requested(bridge::AnalysisAction::cancel, execution_->reference);
  });
  // While this timer runs, both buttons stay disabled. Its timeout calls enable_actions(), which
  // opens them again unless an action is still pending.
  appeared_ = new QTimer(this);
  appeared_->setSingleShot(true);
  connect(appeared_, &QTimer::timeout, this, &AnalysisOutputView::enable_actions);
  setVisible(false);
}

// Two separate reasons can hold the buttons shut, so both are checked each time and neither one
// ending can override the other. A single-shot timer is already inactive when it emits timeout, so
// the call from the timer sees isActive() as false.
void AnalysisOutputView::enable_actions() {
  const bool open = !pending_ && !appeared_->isActive();
  retry_->setEnabled(open);
  cancel_->setEnabled(open);
}

void AnalysisOutputView::show_execution(
    const std::optional<bridge::AnalysisExecutionSnapshot>& execution,
    const AnalysisActionModel& actions, bool shows_status) {
  // Kept as a copy because the click handlers need the reference long after this call has
  // returned. An empty value also turns those handlers into no-ops.
  execution_ = execution;
  setVisible(execution.has_value());
  if (!execution) return;
  // The two are decided independently: Retry by retry_offered(), Cancel by the absence of a block
  // reason. Neither, one or both may be shown.
  const bool retry = retry_offered(*execution);
  const bool cancel = !execution->cancel_block_reason;
  // Retry answered turns into Cancel in its place, under the pointer: the second click of a
  // double click on Retry must not cancel what the first one started, and the reverse.
  if ((retry && retry_->isHidden()) || (cancel && cancel_->isHidden())) {
    // isHidden() asks about the button itself, not whether its parents are on screen. The test has
    // to come before the setVisible() calls below, or no button would ever count as new. Example:
    // Retry is showing and the new snapshot offers Cancel; cancel_ is still hidden, so the timer
    // starts, and with a double-click interval of 400 ms both buttons ignore clicks for that long.
    appeared_->start(QApplication::doubleClickInterval());
  }
  // From the click until the engine answers, so one click is one action.
  pending_ = actions.is_pending(execution->reference);
  // Called once pending_ and the timer are both up to date, and before the buttons are shown, so a
  // button does not appear enabled for a moment.
  enable_actions();
  retry_->setVisible(retry);
  cancel_->setVisible(cancel);
  // With shows_status off, the state line and the failure stay away, but the buttons and the issue
  // of a requested action are still shown.
  state_->setVisible(shows_status);
  if (shows_status) set_text(state_, job_state_title(execution->state), language_);
  // The error is explained here by analysis_failure_issue(), so the view receives a readable
  // message and not the stored code. Passing nullopt removes the failure of an earlier snapshot.
  failure_->show_issue(
      shows_status && execution->error
          ? std::optional(analysis_failure_issue(text_ref("Screen", "aiStatus.failure"),
                                                 *execution->error, language_))
          : std::nullopt);
  action_issue_->show_issue(actions.issue(execution->reference));
}

// Starts collapsed. The rows are filled by show_conditions() whether or not the section is open,
// so opening it only changes visibility.
AnalysisConditionsView::AnalysisConditionsView(DisplayLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
  setObjectName("analysisConditions");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  disclosure_ = new QToolButton(this);
  disclosure_->setObjectName("analysisConditionsToggle");
  disclosure_->setCheckable(true);
  set_accessible_role(disclosure_, AccessibleRole::disclosure);
  disclosure_->setAutoRaise(true);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setArrowType(Qt::RightArrow);
  set_text(disclosure_, text_ref("Settings", "analysisConditions.title"), language_);
  content_ = new QWidget(this);
  rows_ = new QFormLayout(content_);
  rows_->setContentsMargins(16, 8, 0, 0);
  rows_->setVerticalSpacing(8);
  content_->setVisible(false);
  layout->addWidget(disclosure_, 0, Qt::AlignLeft);
  layout->addWidget(content_);
  // The arrow has to be switched by hand, as a checkable tool button does not turn it by itself.
  connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(open);
  });
}

// The button's checked state is the only record of whether the section is open; there is no second
// flag to keep in step.
bool AnalysisConditionsView::is_expanded() const { return disclosure_->isChecked(); }

void AnalysisConditionsView::show_conditions(
    const std::optional<bridge::AnalysisConditions>& conditions) {
  // An empty key stands for absent conditions. It cannot clash with real ones, whose key contains
  // separators even when each field is empty.
  const std::string key =
      conditions ? analysis_conditions_key(*conditions).toStdString() : std::string();
  // Leaving equal rows alone spares the user's text selection, which would be lost with the labels
  // on a rebuild.
  if (shown_key_ == key) return;
  shown_key_ = key;
  while (rows_->rowCount() > 0) rows_->removeRow(0);
  // removeRow() above also deletes the widgets of the row, so each fill has to create new labels
  // and must not keep pointers to the old ones. The common minimum width keeps the value column in
  // place when long captions are absent.
  const auto add = [&](const TextRef& label, QLabel* value) {
    QLabel* caption = text_label(label, language_, content_);
    caption->setMinimumWidth(130);
    caption_style(caption);
    rows_->addRow(caption, value);
  };
  // Says plainly that the conditions are unknown, in one row across both columns, instead of
  // leaving an opened section blank.
  if (!conditions) {
    QLabel* unknown =
        text_label(text_ref("Settings", "analysisConditions.unknown"), language_, content_);
    caption_style(unknown);
    rows_->addRow(unknown);
    return;
  }
  const bridge::AnalysisConditions& c = *conditions;
  if (c.created_at_ms) {
    // The system's own date form, as every date the desktop shows.
    const QDateTime made = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*c.created_at_ms));
    add(text_ref("Settings", "analysisConditions.date"),
        analysis_conditions_value(QLocale::system().toString(made, QLocale::ShortFormat), true, {},
                                  language_, content_));
  }
  if (c.language) {
    add(text_ref("Settings", "analysisComposer.language"),
        analysis_conditions_value({}, false, recognition_language_title(*c.language), language_,
                                  content_));
  }
  if (c.inference) {
    // On the device the provider's title takes the place of a model name and the speed row is left
    // out. For other providers a missing model is shown as unknown, so the row itself is there in
    // each case.
    const bool on_device = c.inference->provider == "apple";
    add(text_ref("Inference", "provider.model"),
        on_device ? analysis_conditions_value({}, false, text_ref("Inference", "provider.apple"),
                                              language_, content_)
        : c.inference->model
            ? analysis_conditions_value(QString::fromStdString(*c.inference->model), true, {},
                                        language_, content_)
            : analysis_conditions_value({}, false,
                                        text_ref("Settings", "analysisConditions.unknown"),
                                        language_, content_));
    if (c.inference->effort) {
      // A known effort by its title; one the settings do not know as it was stored.
      const std::optional<TextRef> title = effort_title(*c.inference->effort);
      // !title is the data flag: a known effort passes false and shows its translated title, an
      // unknown one passes true and shows the stored word. The empty TextRef from value_or() is
      // therefore never displayed.
      add(text_ref("Inference", "provider.effort"),
          analysis_conditions_value(QString::fromStdString(*c.inference->effort), !title,
                                    title.value_or(TextRef{}), language_, content_));
    }
    if (!on_device) {
      add(text_ref("Inference", "provider.speed"),
          c.inference->speed == bridge::InferenceSpeed::fast
              // The service's own word for the tier, in every language.
              ? analysis_conditions_value(QStringLiteral("Fast"), true, {}, language_, content_)
              : analysis_conditions_value({}, false,
                                          text_ref("Inference", "provider.speed.standard"),
                                          language_, content_));
    }
  }
  if (c.template_id) {
    // Resolved to plain text up front because summary_template_name() takes a name, not a TextRef.
    // It appears only for a template that is not built in and has no stored name; a built-in id
    // ignores it.
    const QString custom =
        resolve_text(text_ref("Settings", "analysisConditions.customPrompt"), language_);
    add(text_ref("Screen", "screenView.template"),
        analysis_conditions_value(
            summary_template_name(*c.template_id, c.template_name.value_or(custom.toStdString()),
                                  language_),
            true, {}, language_, content_));
    // Nested under the template because a version number means nothing without the template it
    // belongs to.
    if (c.template_version) {
      add(text_ref("Settings", "analysisConditions.version"),
          analysis_conditions_value(QString::number(*c.template_version), true, {}, language_,
                                    content_));
    }
  }
  if (c.translation) {
    const bridge::TranslationConditions& t = *c.translation;
    // These two helpers fix the table to Analysis for caption and value. Rows whose captions come
    // from Settings, such as the version, call add() directly.
    const auto translation_row = [&](const char* label, QLabel* value) {
      add(text_ref("Analysis", QString::fromUtf8(label)), value);
    };
    const auto translation_value = [&](const char* key) {
      return analysis_conditions_value({}, false, text_ref("Analysis", QString::fromUtf8(key)),
                                       language_, content_);
    };
    translation_row("translationControls.style",
                    analysis_conditions_value(
                        translation_style_name(t.options.style_id, t.style_name, language_), true,
                        {}, language_, content_));
    // Unlike the template version this one is not optional, so a translation has this row each
    // time.
    add(text_ref("Settings", "analysisConditions.version"),
        analysis_conditions_value(QString::number(t.style_version), true, {}, language_, content_));
    translation_row("translationControls.wording",
                    translation_value(t.options.wording == bridge::TranslationWording::source
                                          ? "translationControls.source"
                                          : "translationControls.natural"));
    // An unspecified variant gets no row, as no choice was made. Of the rest, all but the United
    // States variant are shown as UK, so a further variant would need its own text here.
    if (t.options.english_variant != bridge::EnglishVariant::unspecified) {
      translation_row(
          "translationControls.region",
          translation_value(t.options.english_variant == bridge::EnglishVariant::united_states
                                ? "translationControls.uS"
                                : "translationControls.uK"));
    }
    // Only that a hint or an instruction was given: their words stay out of the window.
    if (t.has_hint) {
      translation_row("translationControls.hint",
                      translation_value("translationControls.provided"));
    }
    if (t.has_additional_instruction) {
      translation_row("translationControls.additional",
                      translation_value("translationControls.provided"));
    }
  }
  // Conditions without a recorded scope get no row, so a default is not passed off as something
  // that was chosen.
  if (c.scope) {
    add(text_ref("Settings", "settings.summaryScope"),
        analysis_conditions_value({}, false,
                                  text_ref("Screen", *c.scope == bridge::SummaryScope::cumulative
                                                         ? "screenView.cumulative"
                                                         : "screenView.current"),
                                  language_, content_));
  }
}

}  // namespace pellix::app

#include "moc_analysis_output_view.cpp"
