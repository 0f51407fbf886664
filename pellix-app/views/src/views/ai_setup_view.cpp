/*
 * Builds a settings panel once, in the constructor, and from then on only changes the text,
 * visibility and enabled state of its widgets to match the analysis model. The row widgets are
 * stored in vectors filled in the order of the two constant arrays, and the update function finds
 * each widget by that shared index. Button clicks start asynchronous model calls and ignore their
 * completion; what the panel shows comes from reading the model again whenever it signals a
 * change.
 */
#include "views/ai_setup_view.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/screen_labels.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

// The order here is the order of the rows and the index into kind_states_, so both loops must walk
// this same array.
constexpr records::AIKind kSetupKinds[] = {records::AIKind::transcription,
                                           records::AIKind::recognition,
                                           records::AIKind::translation, records::AIKind::summary};
// Index i here also selects the entry in language_states_, preparing_labels_ and prepare_buttons_;
// each pass of the constructor's loop must push exactly once to all three.
constexpr bridge::RecognitionLanguage kSetupLanguages[] = {bridge::RecognitionLanguage::japanese,
                                                           bridge::RecognitionLanguage::english};

TextRef setup_text(const char* key) { return text_ref("Analysis", QString::fromUtf8(key)); }

TextRef setup_language_title(bridge::RecognitionLanguage language) {
  return text_ref("AI", language == bridge::RecognitionLanguage::japanese
                            ? QStringLiteral("recognitionLanguage.japanese")
                            : QStringLiteral("recognitionLanguage.english"));
}

// Used as an object name suffix, never shown, so it stays the same in every display language.
QString setup_language_code(bridge::RecognitionLanguage language) {
  return language == bridge::RecognitionLanguage::japanese ? QStringLiteral("japanese")
                                                           : QStringLiteral("english");
}

}  // namespace

AISetupView::AISetupView(AnalysisModel& model, DisplayLanguage language,
                         std::function<void()> open_translation_setup, QWidget* parent)
    : QWidget(parent), model_(model), language_(language) {
  setObjectName("aiSetup");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(14);
  for (const auto kind : kSetupKinds) {
    auto* row = new QHBoxLayout();
    row->addWidget(text_label(title(kind), language_, this));
    row->addStretch();
    auto* state = new QLabel(this);
    // The name is built from the English title whatever language is displayed, so a lookup such as
    // "aiSetupKind-transcription" also works in a Japanese window.
    state->setObjectName(QStringLiteral("aiSetupKind-") +
                         resolve_text(title(kind), DisplayLanguage::english).toLower());
    caption_style(state);
    row->addWidget(state);
    kind_states_.push_back(state);
    if (kind == records::AIKind::translation) {
      prepare_translation_ = new QPushButton(this);
      prepare_translation_->setObjectName("aiSetupPrepareTranslation");
      set_text(prepare_translation_, screen_text("aiStatus.prepareTranslation"), language_);
      // The callback is moved out inside a loop, which is sound because translation occurs once in
      // kSetupKinds; a second pass would capture a moved-from function. An empty callback makes
      // the click do nothing.
      connect(prepare_translation_, &QPushButton::clicked, this,
              [open = std::move(open_translation_setup)] {
                if (open) open();
              });
      row->addWidget(prepare_translation_);
    }
    layout->addLayout(row);
  }
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);
  for (const auto language_row : kSetupLanguages) {
    auto* row = new QHBoxLayout();
    auto* name = new QLabel(this);
    // The language name is resolved to plain text first, then inserted as the argument of the
    // sentence, both in the display language.
    set_text(name,
             text_ref("Analysis", "aiSetupView.transcription",
                      {resolve_text(setup_language_title(language_row), language_)}),
             language_);
    row->addWidget(name);
    row->addStretch();
    auto* state = new QLabel(this);
    state->setObjectName(QStringLiteral("aiSetupLanguage-") + setup_language_code(language_row));
    caption_style(state);
    row->addWidget(state);
    language_states_.push_back(state);
    auto* preparing = text_label(setup_text("aiSetupView.preparing"), language_, this);
    row->addWidget(preparing);
    preparing_labels_.push_back(preparing);
    auto* prepare = new QPushButton(this);
    prepare->setObjectName(QStringLiteral("aiSetupPrepare-") + setup_language_code(language_row));
    set_text(prepare, setup_text("aiSetupView.prepare"), language_);
    // language_row is captured by value because the click comes long after the loop has ended.
    // Passing this as the context ties the empty completion callback to the view's lifetime.
    connect(prepare, &QPushButton::clicked, this,
            [this, language_row] { QCoro::connect(model_.prepare(language_row), this, [] {}); });
    row->addWidget(prepare);
    prepare_buttons_.push_back(prepare);
    layout->addLayout(row);
  }
  summary_ = new QLabel(this);
  summary_->setObjectName("aiSetupSummary");
  summary_->setWordWrap(true);
  layout->addWidget(summary_);
  issue_ = new IssueView(language_, this);
  layout->addWidget(issue_);
  auto* actions = new QHBoxLayout();
  auto* check = new QPushButton(this);
  check->setObjectName("aiSetupCheck");
  set_text(check, setup_text("aiSetupView.check"), language_);
  connect(check, &QPushButton::clicked, this,
          [this] { QCoro::connect(model_.refresh_readiness(), this, [] {}); });
  actions->addWidget(check);
  actions->addStretch();
  layout->addLayout(actions);
  auto* description = text_label(setup_text("aiSetupView.description"), language_, this);
  description->setWordWrap(true);
  caption_style(description);
  layout->addWidget(description);
  // The model is held by reference and must outlive the view. The state labels were created empty,
  // so the direct call that follows gives them their first text without waiting for a signal.
  connect(&model_, &ObservedModel::changed, this, &AISetupView::update_from_model);
  update_from_model();
}

void AISetupView::update_from_model() {
  for (std::size_t i = 0; i < std::size(kSetupKinds); ++i) {
    // Stays empty when the model lists no capability of this kind, which shows as "checking"
    // rather than as unavailable. The first matching entry wins.
    std::optional<records::AvailabilityState> state;
    for (const auto& capability : model_.capabilities()) {
      if (capability.kind == kSetupKinds[i]) {
        state = capability.state;
        break;
      }
    }
    set_text(kind_states_[i], state ? title(*state) : setup_text("aiSetupView.checking"),
             language_);
    if (kSetupKinds[i] == records::AIKind::translation) {
      // An empty state never equals needs_setup, so the button is also hidden while the state is
      // still unknown.
      prepare_translation_->setVisible(state == records::AvailabilityState::needs_setup);
    }
  }
  const AIReadiness& readiness = model_.readiness();
  for (std::size_t i = 0; i < std::size(kSetupLanguages); ++i) {
    const auto language = kSetupLanguages[i];
    const auto found = readiness.transcription.find(language);
    set_text(
        language_states_[i],
        found != readiness.transcription.end() ? found->second : setup_text("aiSetupView.checking"),
        language_);
    // While Japanese is being prepared, its row shows the preparing label and no button; the
    // English row keeps its button if a model can be installed, but disabled. With nothing being
    // prepared the optional is empty and matches neither language.
    const bool preparing = model_.preparing() == language;
    preparing_labels_[i]->setVisible(preparing);
    prepare_buttons_[i]->setVisible(!preparing && readiness.can_install.contains(language));
    // One preparation at a time.
    prepare_buttons_[i]->setEnabled(!model_.preparing().has_value());
  }
  set_text(
      summary_,
      text_ref("Analysis", "aiSetupView.summary", {resolve_text(readiness.summary, language_)}),
      language_);
  issue_->show_issue(model_.readiness_error());
}

}  // namespace pellix::app

#include "moc_ai_setup_view.cpp"
