#pragma once

// The command model: menu items and controls request a command, and whichever part of the
// window can act on it performs it. Handlers come in scopes (the focused component's, the shown
// page's, the application's); a dispatcher looks a request up in its scopes in order, and the
// first scope that holds a handler for it decides, active or not.

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>
#include <QKeySequence>

#include "app/string_tables.h"
#include "models/settings_navigation.h"

namespace pellix::app {

enum class AppCommandID : unsigned char { open_settings, new_manual_input, submit_manual_input };
inline constexpr AppCommandID kAppCommands[] = {AppCommandID::open_settings,
                                                AppCommandID::new_manual_input,
                                                AppCommandID::submit_manual_input};

struct AppCommandRequest {
  struct OpenSettings {
    SettingsPage page = SettingsPage::general;
    std::optional<CaptureSettingsKind> focus;
    bool operator==(const OpenSettings&) const = default;
  };
  struct NewManualInput {
    bool operator==(const NewManualInput&) const = default;
  };
  struct SubmitManualInput {
    bool operator==(const SubmitManualInput&) const = default;
  };
  std::variant<OpenSettings, NewManualInput, SubmitManualInput> request;

  static AppCommandRequest open_settings(SettingsPage page,
                                         std::optional<CaptureSettingsKind> focus = {}) {
    return {OpenSettings{page, focus}};
  }
  static AppCommandRequest new_manual_input() { return {NewManualInput{}}; }
  static AppCommandRequest submit_manual_input() { return {SubmitManualInput{}}; }

  AppCommandID id() const { return static_cast<AppCommandID>(request.index()); }
  bool operator==(const AppCommandRequest&) const = default;
};

// A command's menu title and keyboard shortcut (none for a new manual input).
TextRef title(AppCommandID id);
QKeySequence shortcut(AppCommandID id);

struct AppCommandHandler {
  AppCommandID id;
  std::function<bool(const AppCommandRequest&)> is_enabled;
  std::function<QCoro::Task<>(AppCommandRequest)> perform;
};

class AppCommandScope {
 public:
  // Handler ids within a scope are distinct.
  AppCommandScope(std::vector<AppCommandHandler> handlers, std::function<bool()> is_active);

  const std::map<AppCommandID, AppCommandHandler>& handlers() const { return handlers_; }
  bool is_active() const { return is_active_ && is_active_(); }

 private:
  std::map<AppCommandID, AppCommandHandler> handlers_;
  std::function<bool()> is_active_;
};

class AppCommandDispatcher {
 public:
  // Earlier scopes take precedence.
  explicit AppCommandDispatcher(std::vector<AppCommandScope> scopes) : scopes_(std::move(scopes)) {}

  // The first scope holding a handler for the request's command, with that handler.
  std::optional<std::pair<const AppCommandScope*, const AppCommandHandler*>> resolve(
      const AppCommandRequest& request) const;
  // Resolves, the resolved scope is active, and then its handler is enabled for the request.
  bool is_available(const AppCommandRequest& request) const;
  // Performs an available request; whether a handler performed it.
  QCoro::Task<bool> perform(AppCommandRequest request) const;

 private:
  std::vector<AppCommandScope> scopes_;
};

// The menus' dispatcher: the focused component's scope, the shown page's, then the
// application's; an absent scope is left out.
AppCommandDispatcher menu_dispatcher(const std::optional<AppCommandScope>& component,
                                     const std::optional<AppCommandScope>& page,
                                     const AppCommandScope& application);

}  // namespace pellix::app
