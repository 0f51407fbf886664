#pragma once

// The connections page: a tab per provider (a menu when the row does not fit), the tab chosen
// kept by the settings window, and under it the chosen provider's panel: its state, usage, API
// key or browser login, refresh, and what went wrong. The panel keeps only the key being typed,
// which is dropped on save, on a change of provider and when the page goes away.

#include <QWidget>
#include <optional>
#include <string>

#include "app/string_tables.h"
#include "models/app_model.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace pellix::app {

class AISetupView;
class HttpServiceAddressView;
class IssueView;

// One provider's usage windows, the state of its usage data and the time of the last reading.
// Its reset and update times read as distances from now; while the view is on screen its clock
// wakes it when one of those texts changes, and never while it is hidden.
class ProviderUsageView : public QWidget {
  Q_OBJECT

 public:
  ProviderUsageView(DisplayLanguage language, QWidget* parent = nullptr);
  void show_usage(const records::ProviderSnapshot& provider);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void render();

  DisplayLanguage language_;
  QVBoxLayout* rows_;
  QTimer* clock_;
  records::ProviderSnapshot provider_;
};

class ProviderSetupView : public QWidget {
  Q_OBJECT

 public:
  ProviderSetupView(AppModel& app, DisplayLanguage language, QWidget* parent = nullptr);
  // Shows `provider`; another provider than the one shown drops the typed key.
  void show_provider(const records::ProviderSnapshot& provider);
  // The page goes away: the typed key goes with it.
  void forget_key();

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  void sync();

  AppModel& app_;
  DisplayLanguage language_;
  records::ProviderSnapshot provider_;
  // Set while the key controls are turned off for the provider's work: the focus stays put.
  bool holding_key_focus_ = false;
  QLabel* title_;
  QLabel* status_;
  QLabel* account_;
  QLabel* key_stored_;
  QLabel* on_device_;
  AISetupView* on_device_setup_;
  ProviderUsageView* usage_;
  QWidget* key_block_;
  QLineEdit* key_;
  QPushButton* save_key_;
  QPushButton* remove_key_;
  HttpServiceAddressView* service_address_;
  QLabel* console_;
  QPushButton* open_browser_;
  QPushButton* cancel_login_;
  QPushButton* logout_;
  QPushButton* login_;
  QPushButton* refresh_;
  QLabel* busy_;
  QLineEdit* login_address_;
  IssueView* issue_;
  QLabel* provider_error_;
  QLabel* agent_refused_;
  QLabel* agent_blocked_;
  QLabel* missing_runtime_;
  QLabel* footer_;
};

class ProviderConnectionsView : public QWidget {
  Q_OBJECT

 public:
  // `selection` is the settings window's stored tab; it outlives this page.
  ProviderConnectionsView(AppModel& app, std::optional<std::string>& selection,
                          DisplayLanguage language, QWidget* parent = nullptr);
  ~ProviderConnectionsView() override;

  // Reads the providers, then their models, as the page does when it is shown.
  void refresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void sync();
  void choose(const std::string& id);
  void fit_tabs();

  AppModel& app_;
  std::optional<std::string>& selection_;
  DisplayLanguage language_;
  // The control the tabs follow in the Tab order.
  QPushButton* refresh_all_;
  QLabel* checking_;
  QWidget* tab_row_;
  QHBoxLayout* tabs_;
  QComboBox* menu_;
  ProviderSetupView* setup_;
  std::string tabs_signature_;
};

}  // namespace pellix::app
