/*
 * Edits one provider's service address together with the CA file path that both providers share.
 * The constructor builds the form, and show_provider then selects the provider and fills the
 * fields from the stored settings; it has to come before a save, because provider_id_ starts
 * empty. A save clears the previous outcome, hands the whole settings value to an asynchronous
 * call, and shows either the saved label or the issue once the answer arrives.
 */
#include "views/http_service_address_view.h"

#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/app_model.h"
#include "models/http_service_settings.h"
#include "views/accessibility.h"
#include "views/focus_keeper.h"
#include "views/issue_view.h"
#include "views/text.h"
#include "views/text_button.h"

namespace pellix::app {
namespace {

TextRef http_service_text(const char* key) { return text_ref("Inference", QString::fromUtf8(key)); }

QLineEdit* http_service_field(const char* name, const char* placeholder, DisplayLanguage language,
                              QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setPlaceholderText(resolve_text(http_service_text(placeholder), language));
  return field;
}

}  // namespace

HttpServiceAddressView::HttpServiceAddressView(AppModel& app, DisplayLanguage language,
                                               QWidget* parent)
    : QWidget(parent), app_(app), language_(language) {
  setObjectName("providerServiceSettings");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* address_label = text_label(http_service_text("provider.serviceAddress"), language_, this);
  layout->addWidget(address_label);
  address_ = http_service_field("providerServiceAddress", "provider.serviceAddressDefault",
                                language_, this);
  label_control(address_label, address_);
  layout->addWidget(address_);
  QLabel* ca_file_label = text_label(http_service_text("provider.serviceCaFile"), language_, this);
  layout->addWidget(ca_file_label);
  ca_file_ =
      http_service_field("providerServiceCaFile", "provider.serviceCaFileDefault", language_, this);
  label_control(ca_file_label, ca_file_);
  layout->addWidget(ca_file_);
  auto* row = new QHBoxLayout();
  save_ = text_button<QPushButton>("providerServiceSave", http_service_text("provider.serviceSave"),
                                   language_, this);
  keep_focus_when_disabled(save_);
  row->addWidget(save_);
  row->addStretch();
  layout->addLayout(row);
  saved_ = text_label(http_service_text("provider.serviceSaved"), language_, this);
  saved_->setObjectName("providerServiceSaved");
  saved_->setWordWrap(true);
  caption_style(saved_);
  saved_->hide();
  layout->addWidget(saved_);
  issue_ = new IssueView(language_, this);
  issue_->setObjectName("providerServiceIssue");
  layout->addWidget(issue_);
  connect(save_, &QPushButton::clicked, this, &HttpServiceAddressView::save);
}

void HttpServiceAddressView::show_provider(const std::string& provider_id) {
  // Showing the same provider again returns early, so text being typed survives repeated calls.
  if (provider_id == provider_id_) return;
  provider_id_ = provider_id;
  const HttpServiceSettings saved = read_http_service_settings(app_.settings_suite());
  address_->setText(provider_id_ == "command-code" ? saved.command_code_base
                                                   : saved.opencode_go_base);
  ca_file_->setText(saved.ca_file);
  saved_->hide();
  issue_->show_issue(std::nullopt);
}

void HttpServiceAddressView::save() {
  // Reads the stored settings afresh and replaces just this provider's address and the shared CA
  // file, so the other provider's address is written back as it was.
  HttpServiceSettings settings = read_http_service_settings(app_.settings_suite());
  (provider_id_ == "command-code" ? settings.command_code_base : settings.opencode_go_base) =
      address_->text();
  // The path loses surrounding whitespace, while the address is passed on exactly as typed.
  settings.ca_file = ca_file_->text().trimmed();
  // Disabled until the answer arrives, so a second click cannot start an overlapping save.
  save_->setEnabled(false);
  saved_->hide();
  issue_->show_issue(std::nullopt);
  // The coroutine takes parameters instead of captures: parameters are kept in its frame across
  // the wait, while captures would die with the temporary lambda at the end of this statement.
  [](QPointer<HttpServiceAddressView> self, SettingsStore suite,
     HttpServiceSettings settings) -> QCoro::Task<> {
    auto saving = save_http_service_settings(std::move(suite), std::move(settings));
    auto saved = co_await saving;
    // The view may be destroyed during the wait, which makes the QPointer null; its widgets must
    // not be touched then.
    if (!self) co_return;
    self->save_->setEnabled(true);
    if (saved) {
      self->saved_->show();
    } else {
      self->issue_->show_issue(saved.error());
    }
  }(QPointer(this), app_.settings_suite(), std::move(settings));
}

}  // namespace pellix::app

#include "moc_http_service_address_view.cpp"
