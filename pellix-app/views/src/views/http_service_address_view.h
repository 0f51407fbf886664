#pragma once

// The address of one HTTP model service and the CA file both services' servers must chain to,
// on that service's provider panel. Saving asks the engine first: a refused setting shows the
// refusal and is not kept; a kept one is used from the next start, which the view says.

#include <QWidget>
#include <string>

#include "app/string_tables.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pellix::app {

class AppModel;
class IssueView;

class HttpServiceAddressView : public QWidget {
  Q_OBJECT

 public:
  HttpServiceAddressView(AppModel& app, DisplayLanguage language, QWidget* parent = nullptr);
  // Shows the saved setting of the provider `provider_id` ("opencode-go" or "command-code"); a
  // change of provider drops what was typed and said.
  void show_provider(const std::string& provider_id);

 private:
  void save();

  AppModel& app_;
  DisplayLanguage language_;
  std::string provider_id_;
  QLineEdit* address_;
  QLineEdit* ca_file_;
  QPushButton* save_;
  QLabel* saved_;
  IssueView* issue_;
};

}  // namespace pellix::app
