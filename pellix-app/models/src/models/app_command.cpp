/*
 * Gives each command its menu text and shortcut, and routes a request to the handler that acts on
 * it. perform() relies on is_available(), which relies on resolve(), so all three judge a request
 * by the same scope. Activity and enablement are asked through callbacks on each call, not stored.
 */
#include "models/app_command.h"

#include <cassert>

namespace pellix::app {

TextRef title(AppCommandID id) {
  switch (id) {
    case AppCommandID::open_settings:
      return text_ref("Settings", "settings.menu");
    case AppCommandID::new_manual_input:
      return text_ref("Manual", "manual.new");
    case AppCommandID::submit_manual_input:
      return text_ref("App", "command.submitInput");
  }
  return {};
}

QKeySequence shortcut(AppCommandID id) {
  switch (id) {
    case AppCommandID::open_settings:
      return QKeySequence(Qt::CTRL | Qt::Key_Comma);
    case AppCommandID::new_manual_input:
      return {};
    case AppCommandID::submit_manual_input:
      return QKeySequence(Qt::CTRL | Qt::Key_Return);
  }
  return {};
}

AppCommandScope::AppCommandScope(std::vector<AppCommandHandler> handlers,
                                 std::function<bool()> is_active)
    : is_active_(std::move(is_active)) {
  for (auto& handler : handlers) {
    const AppCommandID id = handler.id;
    // emplace keeps the handler already stored under an id, so without asserts a duplicate is
    // dropped and the first one stays.
    [[maybe_unused]] const bool added = handlers_.emplace(id, std::move(handler)).second;
    assert(added && "one handler per command in a scope");
  }
}

// The returned pointers lead into scopes_, so they must not outlive this dispatcher.
std::optional<std::pair<const AppCommandScope*, const AppCommandHandler*>>
AppCommandDispatcher::resolve(const AppCommandRequest& request) const {
  for (const auto& scope : scopes_) {
    const auto found = scope.handlers().find(request.id());
    if (found != scope.handlers().end()) return std::pair{&scope, &found->second};
  }
  return std::nullopt;
}

bool AppCommandDispatcher::is_available(const AppCommandRequest& request) const {
  const auto resolved = resolve(request);
  // An inactive scope is not skipped: if the component's scope holds the command but is inactive,
  // the result is false even when the application's scope could handle it.
  if (!resolved || !resolved->first->is_active()) return false;
  // A handler without is_enabled counts as disabled.
  return resolved->second->is_enabled && resolved->second->is_enabled(request);
}

QCoro::Task<bool> AppCommandDispatcher::perform(AppCommandRequest request) const {
  if (!is_available(request)) co_return false;
  // Dereferenced unchecked below, since the check above resolved the same request with no
  // suspension in between.
  const auto resolved = resolve(request);
  // The handler is copied: performing may replace the scopes that held it.
  const AppCommandHandler handler = *resolved->second;
  // An available handler without a perform function does nothing, yet the result is still true.
  if (handler.perform) {
    auto performing = handler.perform(request);
    co_await performing;
  }
  co_return true;
}

AppCommandDispatcher menu_dispatcher(const std::optional<AppCommandScope>& component,
                                     const std::optional<AppCommandScope>& page,
                                     const AppCommandScope& application) {
  std::vector<AppCommandScope> scopes;
  if (component) scopes.push_back(*component);
  if (page) scopes.push_back(*page);
  // Pushed last, so it is reached only for commands the other scopes lack.
  scopes.push_back(application);
  return AppCommandDispatcher(std::move(scopes));
}

}  // namespace pellix::app
