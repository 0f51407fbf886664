/*
 * Shows the provider connections page: a row of tabs, or a menu when the row is too wide, above
 * the setup of the chosen provider. ProviderConnectionsView orders the model's providers, settles
 * which one is selected and passes its snapshot to ProviderSetupView, which shows the controls for
 * that kind and hands usage on to ProviderUsageView. User actions go to the model or the settings
 * operations, and the model's change signal brings the results back through the two sync()
 * methods. Those run often, so they take care to keep the keyboard focus, a text selection and a
 * half-typed key intact.
 */
#include "views/provider_connections_view.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <optional>

#include "models/agent_executables.h"
#include "models/inference_choices.h"
#include "models/provider_connections.h"
#include "models/relative_time.h"
#include "models/settings_operations.h"
#include "views/accessibility.h"
#include "views/ai_setup_view.h"
#include "views/focus_keeper.h"
#include "views/http_service_address_view.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/text_button.h"

namespace pellix::app {
namespace {

TextRef provider_text(const char* key) { return text_ref("Inference", QString::fromUtf8(key)); }

QLabel* provider_caption(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  caption_style(label);
  return label;
}

QPushButton* provider_button(const char* name, const TextRef& ref, DisplayLanguage language,
                             QWidget* parent) {
  return text_button<QPushButton>(name, ref, language, parent);
}

// Days, hours and minutes, each left out when zero.
QString provider_duration(std::uint64_t minutes, DisplayLanguage language) {
  QStringList parts;
  // For 1530 minutes: 1530 / 1440 is 1 day, 1530 / 60 is 25 hours and 25 % 24 leaves 1, and 1530 %
  // 60 leaves 30 minutes. A duration of 0 gives an empty string.
  const std::uint64_t days = minutes / (24 * 60);
  const std::uint64_t hours = minutes / 60 % 24;
  const std::uint64_t rest = minutes % 60;
  const QLocale locale = QLocale::system();
  if (days)
    parts << resolve_text(text_ref("Inference", "provider.durationDays",
                                   {locale.toString(static_cast<qulonglong>(days))}),
                          language);
  if (hours)
    parts << resolve_text(text_ref("Inference", "provider.durationHours",
                                   {locale.toString(static_cast<qulonglong>(hours))}),
                          language);
  if (rest)
    parts << resolve_text(text_ref("Inference", "provider.durationMinutes",
                                   {locale.toString(static_cast<qulonglong>(rest))}),
                          language);
  return parts.join(QLatin1Char(' '));
}

// A timer takes an int of milliseconds; a day's distance changes its text after at most a day.
constexpr std::int64_t kRelativeTimeMaxWaitMs = 24LL * 60 * 60 * 1000;

QIcon provider_status_icon(const QWidget& widget, ProviderTabStatus status) {
  switch (status) {
    case ProviderTabStatus::none:
      return {};
    case ProviderTabStatus::attention:
      return widget.style()->standardIcon(QStyle::SP_MessageBoxWarning);
    case ProviderTabStatus::connecting:
      return widget.style()->standardIcon(QStyle::SP_BrowserReload);
    case ProviderTabStatus::not_configured:
      return widget.style()->standardIcon(QStyle::SP_DialogCancelButton);
  }
  // The switch has no default, so a compiler can warn when a new status is not handled; this
  // return serves only a value outside the enumeration.
  return {};
}

// What the tab's mark says, for a reader that cannot see it.
std::optional<TextRef> provider_status_description(ProviderTabStatus status) {
  switch (status) {
    case ProviderTabStatus::none:
      // No mark on the tab means nothing to describe, and the caller then sets no accessible
      // description.
      return std::nullopt;
    case ProviderTabStatus::attention:
      return provider_text("provider.tabAttention");
    case ProviderTabStatus::connecting:
      return provider_text("provider.connecting");
    case ProviderTabStatus::not_configured:
      return provider_text("provider.tabNotConfigured");
  }
  return std::nullopt;
}

// A fixed name for each status, independent of the display language. It goes into the tab's
// tabStatus property and into the signature that decides whether the tabs are remade.
const char* provider_status_name(ProviderTabStatus status) {
  switch (status) {
    case ProviderTabStatus::none:
      return "none";
    case ProviderTabStatus::attention:
      return "attention";
    case ProviderTabStatus::connecting:
      return "connecting";
    case ProviderTabStatus::not_configured:
      return "notConfigured";
  }
  return "none";
}

}  // namespace

ProviderUsageView::ProviderUsageView(DisplayLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
  setObjectName("providerUsage");
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(6);
  clock_ = new QTimer(this);
  clock_->setObjectName("providerUsageClock");
  // Each render() works out the next wait afresh, so the timer fires once and is started again
  // from there.
  clock_->setSingleShot(true);
  connect(clock_, &QTimer::timeout, this, &ProviderUsageView::render);
}

// The snapshot is kept because render() also runs later without a caller to supply it, from the
// timer and when the view is shown again.
void ProviderUsageView::show_usage(const records::ProviderSnapshot& provider) {
  provider_ = provider;
  render();
}

void ProviderUsageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The times moved on while hidden.
  render();
}

// A hidden view needs no wake-ups; showEvent() renders again, which also restarts the clock.
void ProviderUsageView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  clock_->stop();
}

// Rebuilds all the rows from the kept snapshot and the current time. Every relative time it writes
// also reports when its text will next change, and the nearest of those moments sets the timer for
// the next render().
void ProviderUsageView::render() {
  const records::ProviderSnapshot& provider = provider_;
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  std::optional<std::int64_t> next_change;
  const auto relative = [&](std::uint64_t at_ms) {
    // An agent's reset saturates at the largest unsigned time: held at the largest signed one,
    // it stays far ahead instead of wrapping to a moment behind, whose distance would overflow.
    const auto at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(at_ms, std::numeric_limits<std::int64_t>::max()));
    const std::int64_t change = relative_time_next_change_ms(now, at);
    // Keeps the smallest wait of all the times shown: with one text changing in 40 seconds and
    // another in 3 hours, the timer is set for 40 seconds.
    next_change = next_change ? std::min(*next_change, change) : change;
    return relative_time_text(now, at, language_);
  };
  // The labels are deleted at once, not later: they are plain captions, and render() is not run
  // from a signal of theirs.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // With data true the label shows text as it is and ref is ignored; with data false it shows the
  // table text of ref and text is ignored.
  const auto add = [this](const QString& text, bool data, const TextRef& ref = {}) {
    QLabel* label = provider_caption(this);
    if (data) {
      set_data_text(label, text);
    } else {
      set_text(label, ref, language_);
    }
    rows_->addWidget(label);
    return label;
  };
  for (const auto& window : provider.usage) {
    add(usage_window_title(provider, window, language_), true)
        ->setObjectName("providerUsageWindow");
    QStringList parts;
    // An unknown percentage is said in words, not shown as 0. Otherwise the used share is turned
    // into the remaining one: a remaining fraction of 0.35 is written as 35 %, without decimals.
    if (!window.used_percent) {
      parts << resolve_text(provider_text("provider.usageUnknown"), language_);
    } else {
      parts << resolve_text(provider_text("provider.remaining"), language_) + QLatin1Char(' ') +
                   QLocale::system().toString(remaining_usage_fraction(*window.used_percent) * 100,
                                              'f', 0) +
                   QLatin1Char('%');
    }
    if (window.status == records::UsageStatus::rejected) {
      parts << resolve_text(provider_text("provider.usageLimited"), language_);
    } else if (window.status == records::UsageStatus::warning) {
      parts << resolve_text(provider_text("provider.usageWarning"), language_);
    }
    if (window.duration_minutes) parts << provider_duration(*window.duration_minutes, language_);
    add(parts.join(QStringLiteral(" · ")), true)->setObjectName("providerUsageRemaining");
    if (window.resets_at_ms) {
      add(resolve_text(provider_text("provider.resets"), language_) + QLatin1Char(' ') +
              relative(*window.resets_at_ms),
          true)
          ->setObjectName("providerUsageResets");
    }
  }
  using Availability = records::UsageAvailability;
  // A provider with no windows still gets a line saying why, unless usage does not apply to it at
  // all. The stale note below is a separate test, so an empty and stale snapshot shows both lines.
  if (provider.usage.empty() && provider.usage_availability != Availability::not_applicable) {
    add({}, false,
        provider_text(provider.usage_availability == Availability::unsupported
                          ? "provider.usageUnsupported"
                          : "provider.usageUnknown"));
  }
  if (provider.usage_availability == Availability::stale) {
    add({}, false, provider_text("provider.usageStale"));
  }
  if (provider.usage_updated_at_ms) {
    add(resolve_text(provider_text("provider.usageUpdated"), language_) + QLatin1Char(' ') +
            relative(*provider.usage_updated_at_ms),
        true)
        ->setObjectName("providerUsageUpdated");
  }
  // Woken only to change a text on screen, at the moment it changes.
  if (next_change && isVisible()) {
    // A change 30 days off is 2,592,000,000 ms, more than an int can hold. Capped at 24 hours the
    // wait is 86,400,000 ms; the timer then fires early, and render() works out what is left and
    // waits again.
    clock_->start(static_cast<int>(std::min<std::int64_t>(*next_change, kRelativeTimeMaxWaitMs)));
  } else {
    // With no relative time on screen, or with the view hidden, a wait left from an earlier
    // render() must not fire.
    clock_->stop();
  }
}

// Creates the controls for every kind of provider once; sync() then shows the ones the current
// provider needs. The constructor does not call sync() itself: the view has no provider until
// show_provider() gives it one.
ProviderSetupView::ProviderSetupView(AppModel& app, DisplayLanguage language, QWidget* parent)
    : QWidget(parent), app_(app), language_(language) {
  setObjectName("providerSetup");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  auto* header = new QHBoxLayout();
  title_ = new QLabel(this);
  title_->setObjectName("providerTitle");
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  title_->setFont(headline);
  header->addWidget(title_);
  header->addStretch();
  status_ = new QLabel(this);
  status_->setObjectName("providerStatus");
  status_->setForegroundRole(QPalette::PlaceholderText);
  header->addWidget(status_);
  layout->addLayout(header);
  account_ = provider_caption(this);
  account_->setObjectName("providerAccount");
  account_->setForegroundRole(QPalette::WindowText);
  layout->addWidget(account_);
  key_stored_ = provider_caption(this);
  key_stored_->setObjectName("providerKeyStored");
  set_text(key_stored_, provider_text("provider.keyStored"), language_);
  layout->addWidget(key_stored_);
  on_device_ = provider_caption(this);
  set_text(on_device_, provider_text("provider.appleOnDevice"), language_);
  layout->addWidget(on_device_);
  // The device's own tab says what this machine can do and prepares its speech.
  on_device_setup_ = new AISetupView(app_.analysis(), language_, {}, this);
  layout->addWidget(on_device_setup_);
  usage_ = new ProviderUsageView(language_, this);
  layout->addWidget(usage_);

  key_block_ = new QWidget(this);
  auto* key_layout = new QVBoxLayout(key_block_);
  key_layout->setContentsMargins(0, 0, 0, 0);
  key_ = new QLineEdit(key_block_);
  key_->setObjectName("providerApiKey");
  key_->setEchoMode(QLineEdit::Password);
  key_->setPlaceholderText(resolve_text(provider_text("provider.apiKey"), language_));
  key_->setAccessibleName(key_->placeholderText());
  keep_focus_when_disabled(key_);
  key_layout->addWidget(key_);
  auto* key_buttons = new QHBoxLayout();
  save_key_ =
      provider_button("providerSaveKey", provider_text("provider.saveKey"), language_, key_block_);
  key_buttons->addWidget(save_key_);
  remove_key_ = provider_button("providerRemoveKey", provider_text("provider.removeKey"), language_,
                                key_block_);
  key_buttons->addWidget(remove_key_);
  key_buttons->addStretch();
  key_layout->addLayout(key_buttons);
  layout->addWidget(key_block_);
  service_address_ = new HttpServiceAddressView(app_, language_, this);
  layout->addWidget(service_address_);

  auto* connection = new QHBoxLayout();
  console_ = new QLabel(this);
  console_->setObjectName("providerConsoleLink");
  // The label opens its link by itself, so no click handler is connected for it.
  console_->setOpenExternalLinks(true);
  reach_links_by_keyboard(console_);
  set_accessible_role(console_, AccessibleRole::link);
  connection->addWidget(console_);
  open_browser_ = provider_button("providerOpenBrowser", provider_text("provider.openBrowser"),
                                  language_, this);
  connection->addWidget(open_browser_);
  cancel_login_ = provider_button("providerCancelLogin", provider_text("provider.cancelLogin"),
                                  language_, this);
  connection->addWidget(cancel_login_);
  logout_ = provider_button("providerLogout", provider_text("provider.logout"), language_, this);
  connection->addWidget(logout_);
  login_ = provider_button("providerLogin", provider_text("provider.login"), language_, this);
  connection->addWidget(login_);
  refresh_ = provider_button("providerRefresh", provider_text("provider.refresh"), language_, this);
  connection->addWidget(refresh_);
  busy_ = new QLabel(this);
  busy_->setObjectName("providerBusy");
  set_data_text(busy_, QStringLiteral("…"));
  connection->addWidget(busy_);
  connection->addStretch();
  layout->addLayout(connection);
  // Read-only but focusable and selectable: where no browser opens, the user copies the address
  // into one elsewhere.
  login_address_ = new QLineEdit(this);
  login_address_->setObjectName("providerLoginAddress");
  login_address_->setReadOnly(true);
  login_address_->setAccessibleName(
      resolve_text(provider_text("provider.loginAddress"), language_));
  layout->addWidget(login_address_);
  issue_ = new IssueView(language_, this);
  issue_->setObjectName("providerIssue");
  layout->addWidget(issue_);
  provider_error_ = provider_caption(this);
  provider_error_->setObjectName("providerError");
  // A label paints its text with the palette entry of its foreground role. The orange is stored
  // under WindowText, so the role is set to match below; with another role the colour would not be
  // seen.
  QPalette orange = provider_error_->palette();
  orange.setColor(QPalette::WindowText, QColor(0xd9, 0x77, 0x06));
  provider_error_->setPalette(orange);
  provider_error_->setForegroundRole(QPalette::WindowText);
  layout->addWidget(provider_error_);
  agent_refused_ = provider_caption(this);
  agent_refused_->setObjectName("providerAgentRefused");
  agent_refused_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(agent_refused_);
  agent_blocked_ = provider_caption(this);
  agent_blocked_->setObjectName("providerAgentBlocked");
  agent_blocked_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(agent_blocked_);
  missing_runtime_ = provider_caption(this);
  missing_runtime_->setObjectName("providerMissingRuntime");
  // This text names paths and a settings key that the user may need elsewhere, so it can be
  // selected with the mouse.
  missing_runtime_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(missing_runtime_);
  footer_ = provider_caption(this);
  footer_->setObjectName("providerFooter");
  layout->addWidget(footer_);

  connect(save_key_, &QPushButton::clicked, this, [this] {
    // The key leaves the field before it is handed on; it is kept nowhere else.
    std::string key = key_->text().toStdString();
    // Emptying the field turns this button off; the next key typed belongs in the field, where
    // a new key goes, not in whatever control follows.
    if (save_key_->hasFocus()) key_->setFocus(Qt::OtherFocusReason);
    // The focus has to move before this line: clear() emits textChanged, sync() runs inside that
    // call, and it turns Save Key off because the field is empty.
    key_->clear();
    // Only go_key is tested, and every other kind is saved as a command_code key. That relies on
    // sync() showing this block just for the kinds that take an API key.
    const auto kind = provider_setup_kind(provider_.id);
    save_provider_api_key(app_, std::move(key),
                          kind == ProviderSetupKind::go_key ? bridge::ApiKeyProvider::opencode_go
                                                            : bridge::ApiKeyProvider::command_code);
  });
  // A key typed but not saved is dropped along with the stored one. Removing a key takes the same
  // path as logging an agent out.
  connect(remove_key_, &QPushButton::clicked, this, [this] {
    key_->clear();
    logout_provider(app_, provider_.id);
  });
  connect(open_browser_, &QPushButton::clicked, this,
          [this] { reopen_provider_login_page(app_, provider_.id); });
  connect(cancel_login_, &QPushButton::clicked, this,
          [this] { app_.analysis().cancel_login(provider_.id); });
  connect(logout_, &QPushButton::clicked, this, [this] { logout_provider(app_, provider_.id); });
  connect(login_, &QPushButton::clicked, this,
          [this] { app_.analysis().begin_login(provider_.id); });
  connect(refresh_, &QPushButton::clicked, this,
          [this] { app_.analysis().refresh_provider(provider_.id, true); });
  // Save Key depends on whether the field is empty, so every edit has to run sync().
  connect(key_, &QLineEdit::textChanged, this, &ProviderSetupView::sync);
  connect(&app_.analysis(), &AnalysisModel::changed, this, &ProviderSetupView::sync);
}

// A half-typed key belongs to the provider it was typed for, so it is cleared when the id changes;
// otherwise Save Key could store it under another provider. With the same id it stays, because
// every change of the model comes through here while the user may be typing.
void ProviderSetupView::show_provider(const records::ProviderSnapshot& provider) {
  if (provider.id != provider_.id) key_->clear();
  provider_ = provider;
  sync();
}

// Called when the connections page is hidden, so a typed but unsaved key does not wait in the
// field for the next visit.
void ProviderSetupView::forget_key() { key_->clear(); }

// The flag is up only while sync() switches the key controls of a busy provider. At other times
// the base class handles the call, so Tab and Shift+Tab move as usual.
bool ProviderSetupView::focusNextPrevChild(bool next) {
  // Qt asks this of a focused control it turns off; answered, the focus is not moved.
  if (holding_key_focus_) return true;
  return QWidget::focusNextPrevChild(next);
}

// Derives the whole panel from provider_ and the model, so it can run at any time and any number
// of times. The provider is on the device, takes an API key, or is an agent that signs in, and
// most of the visibility below follows from which of the three it is.
void ProviderSetupView::sync() {
  const AnalysisModel& analysis = app_.analysis();
  const ProviderSetupKind kind = provider_setup_kind(provider_.id);
  const bool on_device = kind == ProviderSetupKind::on_device;
  const bool api_key = takes_api_key(kind);
  const bool busy = analysis.provider_busy().contains(provider_.id);
  const bool login_pending = analysis.provider_login_ids().contains(provider_.id);
  const bool available = provider_.state == "available";
  const bool not_configured = provider_.state == "not_configured";
  const bool command_code = kind == ProviderSetupKind::command_code_key;
  // The model keeps issues by provider id, and a provider without an entry has none. For the
  // on-device provider an entry is ignored, so the issue view stays empty there.
  const auto issue_entry = analysis.provider_issues().find(provider_.id);
  const std::optional<PresentationIssue> issue =
      issue_entry == analysis.provider_issues().end() || on_device
          ? std::nullopt
          : std::optional(issue_entry->second);
  // An API-key provider's status, check line and Remove Key all come from its key's one state.
  const std::optional<ApiKeyPanel> key_panel =
      api_key ? std::optional(api_key_panel(provider_, issue)) : std::nullopt;

  if (on_device) {
    set_text(title_, provider_text("provider.apple"), language_);
  } else {
    set_data_text(title_, QString::fromStdString(provider_.name));
  }
  set_text(status_,
           key_panel ? key_panel->status : provider_status_text(provider_, analysis.capabilities()),
           language_);
  account_->setVisible(provider_.account.has_value());
  if (provider_.account) set_data_text(account_, QString::fromStdString(*provider_.account));
  // The general on-device caption gives way to the account line when the provider reports one, so
  // the two are not shown together.
  on_device_->setVisible(on_device && !provider_.account);
  on_device_setup_->setVisible(on_device);
  // key_panel is empty for anything but an API-key provider, so it is tested before each use; here
  // that hides the caption for the other kinds.
  key_stored_->setVisible(key_panel && key_panel->key_stored_caption);
  usage_->setVisible(!on_device);
  if (!on_device) usage_->show_usage(provider_);

  key_block_->setVisible(api_key);
  if (key_panel) set_text(save_key_, key_panel->save_label, language_);
  {
    // The key controls are off only while the provider works (a save, its check): the focus
    // stays on the one that has it. Qt would hand it on to the service address, where the next
    // key typed would land and which a reader would announce, and back again after.
    const QScopedValueRollback hold(holding_key_focus_, busy);
    key_->setEnabled(!busy);
    // A key of spaces is still a key the user typed: only an empty field keeps the button off.
    save_key_->setEnabled(!busy && !key_->text().isEmpty());
    remove_key_->setEnabled(!busy && key_panel && key_panel->remove_enabled);
  }
  // A button that stays off once the work is over (Save Key with its field emptied, Remove Key
  // with no key left) gives the focus to the field, where a new key goes.
  if (QWidget* focus = QApplication::focusWidget();
      !busy && (focus == save_key_ || focus == remove_key_) && !focus->isEnabled()) {
    key_->setFocus(Qt::OtherFocusReason);
  }
  service_address_->setVisible(api_key);
  if (api_key) service_address_->show_provider(provider_.id);

  console_->setVisible(api_key);
  if (api_key) {
    const TextRef link =
        provider_text(command_code ? "provider.commandCodeStudio" : "provider.goConsole");
    const QString address = command_code ? QStringLiteral("https://commandcode.ai/studio")
                                         : QStringLiteral("https://opencode.ai/auth");
    // The label reads this as rich text, so the link's words are escaped. Passing both values to
    // one arg() call fills the two places together, so a percent sign followed by a digit in the
    // words is not taken for a place to fill.
    console_->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(address, resolve_text(link, language_).toHtmlEscaped()));
    tag(console_, link);
  }
  // Whatever is neither an API-key nor an on-device provider is treated as an agent, so a new
  // provider kind falls in here unless it is told apart above.
  const bool agent = !api_key && !on_device;
  // A sign-in to an agent of another release, or one that cannot run, could lead nowhere.
  const std::optional<AgentBlock> block = agent ? agent_block(provider_) : std::nullopt;
  // A sign-in can be pending before its address is known, so the button waits for login_url as
  // well as for the pending login.
  open_browser_->setVisible(agent && login_pending && provider_.login_url.has_value());
  open_browser_->setEnabled(!busy);
  const std::optional<std::string> login_page =
      agent ? analysis.offered_login_page(provider_.id) : std::nullopt;
  login_address_->setVisible(login_page.has_value());
  const QString shown_page = login_page ? QString::fromStdString(*login_page) : QString();
  // Set only on a change, so that a selection the user is making survives every engine event.
  if (login_address_->text() != shown_page) {
    login_address_->setText(shown_page);
    // setText() leaves the cursor at the end, which would scroll a long address to its tail; from
    // position 0 the field shows how it begins.
    login_address_->setCursorPosition(0);
  }
  // At most one of Cancel, Logout and Login is shown. A pending login shows Cancel even if the
  // provider is already available; without one, an available provider shows Logout, and any other
  // shows Login unless a block is in the way.
  cancel_login_->setVisible(agent && login_pending);
  logout_->setVisible(agent && !login_pending && available);
  logout_->setEnabled(!busy);
  login_->setVisible(agent && !login_pending && !available && !block);
  // An agent that is not configured still shows Login, but turned off; the help on its executable
  // further down tells the user what is needed first.
  login_->setEnabled(!busy && !not_configured);
  refresh_->setVisible(!on_device);
  set_text(refresh_, key_panel ? key_panel->refresh_label : provider_text("provider.refresh"),
           language_);
  // A refresh asked while one runs joins it, so the running refresh leaves the button usable.
  const bool refresh_joins = analysis.provider_refreshing().contains(provider_.id);
  // With busy and refresh_joins both true the button stays on; with busy alone it goes off. A
  // pending login or a missing configuration turns it off in either case.
  refresh_->setEnabled((!busy || refresh_joins) && !not_configured && !login_pending);
  busy_->setVisible(!on_device && busy);

  // A command-line agent's own error is not shown here; its issues are.
  const bool shows_issue = key_panel ? key_panel->shows_issue : issue.has_value();
  issue_->show_issue(shows_issue ? issue : std::nullopt);
  const bool shows_check = key_panel && (key_panel->check || key_panel->check_error);
  provider_error_->setVisible(shows_check);
  if (shows_check) {
    // shows_check guarantees that at least one of the two is set, so the error can be read when
    // check is empty. When both are set, check wins.
    if (key_panel->check) {
      set_text(provider_error_, *key_panel->check, language_);
    } else {
      set_data_text(provider_error_, provider_issue_message(*key_panel->check_error, language_));
    }
  }
  // The engine's reason for an executable it would not take, before the help on where to put
  // one: "not installed" alone would hide why the file where the user put it is not used.
  const bridge::EngineClient* client = app_.client();
  // Points into the client's own map, so it is used within this call only and not kept.
  const bridge::EngineClient::AgentRefusal* refusal = nullptr;
  if (agent && not_configured && client != nullptr) {
    const auto found = client->agent_refusals().find(provider_.id);
    if (found != client->agent_refusals().end()) refusal = &found->second;
  }
  agent_refused_->setVisible(refusal != nullptr);
  if (refusal != nullptr) {
    set_text(agent_refused_, agent_refusal_text(refusal->executable, refusal->failure.message()),
             language_);
  }
  agent_blocked_->setVisible(block.has_value());
  if (block) {
    // The path stays empty when there is no client or it has no entry for this provider; the block
    // is explained all the same, with that empty path.
    std::filesystem::path executable;
    if (client != nullptr) {
      const auto found = client->agent_executables().find(provider_.id);
      if (found != client->agent_executables().end()) executable = found->second;
    }
    set_text(agent_blocked_, agent_block_text(*block, provider_, executable), language_);
  }
  missing_runtime_->setVisible(agent && not_configured);
  if (agent && not_configured) {
    // Agents are never looked up on PATH: each has its place in the application's helper folder,
    // or the settings file names its executable.
    const std::filesystem::path place = installed_agent_path(
        installed_agent_folder(QCoreApplication::applicationDirPath().toStdString()), provider_.id);
    set_text(missing_runtime_,
             text_ref("Inference", "provider.missingRuntimeHelp",
                      {QString::fromLatin1(kAgentExecutablesKey),
                       QDir::toNativeSeparators(app_.settings_suite().path()),
                       QString::fromStdString(place.string())}),
             language_);
  }
  footer_->setVisible(!on_device);
  // Every kind but the two API-key ones gets the subscription text. That includes the on-device
  // provider, where it does no harm because the footer is hidden.
  set_text(
      footer_,
      provider_text(kind == ProviderSetupKind::go_key             ? "provider.goDetails"
                    : kind == ProviderSetupKind::command_code_key ? "provider.commandCodeDetails"
                                                                  : "provider.subscription"),
      language_);
}

ProviderConnectionsView::ProviderConnectionsView(AppModel& app,
                                                 std::optional<std::string>& selection,
                                                 DisplayLanguage language, QWidget* parent)
    : QWidget(parent), app_(app), selection_(selection), language_(language) {
  setObjectName("providerConnections");
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  auto* header = new QHBoxLayout();
  refresh_all_ =
      provider_button("providerRefreshAll", provider_text("provider.refreshAll"), language_, this);
  header->addWidget(refresh_all_);
  header->addStretch();
  layout->addLayout(header);
  checking_ = text_label(text_ref("Analysis", "aiSetupView.checking"), language_, this);
  checking_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(checking_);
  tab_row_ = new QWidget(this);
  tab_row_->setObjectName("connectionTabs");
  set_accessible_role(tab_row_, AccessibleRole::page_tab_list);
  tab_row_->setAccessibleName(
      resolve_text(text_ref("Settings", "settings.page.connections"), language_));
  tabs_ = new QHBoxLayout(tab_row_);
  tabs_->setContentsMargins(0, 0, 0, 0);
  tabs_->setSpacing(6);
  layout->addWidget(tab_row_, 0, Qt::AlignLeft);
  menu_ = new QComboBox(this);
  menu_->setObjectName("connectionTabsMenu");
  menu_->setAccessibleName(
      resolve_text(text_ref("Settings", "settings.page.connections"), language_));
  layout->addWidget(menu_, 0, Qt::AlignLeft);
  setup_ = new ProviderSetupView(app_, language_, this);
  layout->addWidget(setup_);
  layout->addStretch();

  // This button asks for the readiness to be checked again, while showing the page goes through
  // refresh(), which reads the providers and then the targets.
  connect(refresh_all_, &QPushButton::clicked, this,
          [this] { app_.analysis().refresh_readiness(); });
  // activated comes only from the user's choice, not from the setCurrentIndex() call in sync().
  // Each item carries its provider id as data, so the choice does not depend on the order of the
  // items.
  connect(menu_, &QComboBox::activated, this,
          [this](int index) { choose(menu_->itemData(index).toString().toStdString()); });
  connect(&app_.analysis(), &AnalysisModel::changed, this, &ProviderConnectionsView::sync);
  // The model may already hold providers, so the page is filled now and does not wait for the next
  // change signal.
  sync();
}

ProviderConnectionsView::~ProviderConnectionsView() = default;

void ProviderConnectionsView::refresh() {
  // The lambda captures nothing on purpose: the lambda object is gone after this statement, and a
  // coroutine resumed later would read its captures from freed memory. A parameter is copied into
  // the coroutine and lives as long as it does.
  [](QPointer<AnalysisModel> analysis) -> QCoro::Task<> {
    if (!analysis) co_return;
    auto reading = analysis->refresh_providers();
    co_await reading;
    // The model can be destroyed while the read is awaited, so the guarded pointer is tested again
    // before the targets are asked for. They come second, once the providers have been read.
    if (!analysis) co_return;
    auto targets = analysis->refresh_targets();
    co_await targets;
  }(QPointer<AnalysisModel>(&app_.analysis()));
}

// Writes down the choice and redraws directly, because choosing a tab changes nothing in the model
// and so brings no change signal.
void ProviderConnectionsView::choose(const std::string& id) {
  selection_ = id;
  sync();
}

// Works in two parts: the tabs and the menu are remade only when something they show has changed,
// while the setup panel gets the newest snapshot every time.
void ProviderConnectionsView::sync() {
  const AnalysisModel& analysis = app_.analysis();
  const auto ordered = ordered_providers(analysis.providers());
  const auto attention = providers_needing_attention(analysis.providers(), analysis.capabilities(),
                                                     analysis.provider_issues());
  // selection_ is what was asked for and resolved is what is shown. The tabs, the menu and the
  // panel all use resolved, and selection_ is not overwritten here, only in choose().
  const auto resolved = resolved_provider_selection(selection_, ordered, attention);
  checking_->setVisible(ordered.empty());
  // Sums up what the tabs show, for example "a/A/none;b/B/attention;a" for providers a and b with
  // a selected. A new usage figure leaves it the same, so the tabs and their focus are not
  // disturbed; a new name, status, order or selection remakes them.
  std::string signature;
  for (const auto& provider : ordered) {
    signature += provider.id + '/' + provider_display_name(provider, language_).toStdString() +
                 '/' + provider_status_name(provider_tab_status(provider, attention)) + ';';
  }
  signature += resolved.value_or("");
  if (signature != tabs_signature_) {
    tabs_signature_ = signature;
    // The row is made anew: a tab that held the focus hands it straight to its successor, before
    // the old row is hidden, or Qt would pass it on to the next control of the window (and a
    // reader would hear that control first).
    const QWidget* focus = QApplication::focusWidget();
    // Remembered by object name, which holds the provider id, so the new tab of the same provider
    // can be recognised after the old one is replaced.
    const QString focused_tab =
        focus && focus->parentWidget() == tab_row_ ? focus->objectName() : QString();
    QList<QWidget*> old_tabs;
    while (QLayoutItem* item = tabs_->takeAt(0)) {
      if (QWidget* tab = item->widget()) {
        // The old tabs live on until the event loop deletes them. Without this, a search by object
        // name could find the old tab instead of its successor.
        tab->setObjectName(QString());
        old_tabs << tab;
      }
      delete item;
    }
    // Silences the menu while it is emptied, refilled and given its current item, until the end of
    // this block.
    const QSignalBlocker quiet(menu_);
    menu_->clear();
    // Made last, new tabs would come after every other control of the window in the Tab order.
    QWidget* previous = refresh_all_;
    for (const auto& provider : ordered) {
      const ProviderTabStatus status = provider_tab_status(provider, attention);
      auto* tab = new QPushButton(provider_display_name(provider, language_), tab_row_);
      tab->setObjectName(
          QStringLiteral("connectionTab-%1").arg(QString::fromStdString(provider.id)));
      tab->setProperty(kDataProperty, true);
      tab->setProperty("tabStatus", QString::fromLatin1(provider_status_name(status)));
      tab->setIcon(provider_status_icon(*this, status));
      tab->setCheckable(true);
      set_accessible_role(tab, AccessibleRole::page_tab);
      if (const auto mark = provider_status_description(status)) {
        tab->setAccessibleDescription(resolve_text(*mark, language_));
      }
      tab->setChecked(resolved == provider.id);
      tab->setFlat(resolved != provider.id);
      connect(tab, &QPushButton::clicked, this, [this, id = provider.id] { choose(id); });
      tabs_->addWidget(tab);
      QWidget::setTabOrder(previous, tab);
      previous = tab;
      // With no tab focused the remembered name is empty and matches none of the new tabs, so the
      // focus stays where it was.
      if (tab->objectName() == focused_tab) {
        // A widget added to a layout on screen is not visible straight away, and a hidden one
        // cannot take the focus at once, so the tab is shown first.
        tab->show();
        tab->setFocus(Qt::OtherFocusReason);
      }
      menu_->addItem(provider_status_icon(*this, status),
                     provider_display_name(provider, language_),
                     QString::fromStdString(provider.id));
    }
    menu_->setCurrentIndex(menu_->findData(QString::fromStdString(resolved.value_or(""))));
    // A tab may be the sender of the click that got here: it goes once the click is over.
    for (QWidget* tab : old_tabs) {
      tab->hide();
      tab->deleteLater();
    }
  }
  const auto shown = std::find_if(ordered.begin(), ordered.end(),
                                  [&](const auto& provider) { return provider.id == resolved; });
  // Outside the signature test, because the account, usage, busy state and issues change without
  // any change to the tabs. When no listed provider matches the selection, the panel is hidden and
  // keeps its last snapshot.
  setup_->setVisible(shown != ordered.end());
  if (shown != ordered.end()) setup_->show_provider(*shown);
  fit_tabs();
}

// With tabs present, exactly one of the row and the menu is visible; with none, neither is. A row
// that needs 500 in a space of 520 does not fit, since 520 - 24 is 496, so the menu is shown. Both
// the end of sync() and every resize call this, because either the tabs or the space may have
// changed.
void ProviderConnectionsView::fit_tabs() {
  const bool any = tabs_->count() > 0;
  // The row is shown whole or not at all: when it does not fit, the menu takes its place.
  const bool fits = tab_row_->sizeHint().width() <= contentsRect().width() - 24;
  tab_row_->setVisible(any && fits);
  menu_->setVisible(any && !fits);
}

void ProviderConnectionsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit_tabs();
}

// Every showing reads the providers and targets again, as they may have changed while the page was
// out of sight.
void ProviderConnectionsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void ProviderConnectionsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  setup_->forget_key();
}

}  // namespace pellix::app

#include "moc_provider_connections_view.cpp"
