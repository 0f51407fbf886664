/*
 * Maps each settings page to its raw name and back through one table, builds the key of its title
 * from the same name, and tells which sheet is on screen by an identity.
 */
#include "models/settings_navigation.h"

#include <cstddef>

namespace pellix::app {
namespace {

// In the order of the SettingsPage enumerators, whose values index this table: capture is 1, so it
// reads "capture".
constexpr std::string_view kPageNames[] = {"general", "capture", "recognition", "summary",
                                           "connections"};

}  // namespace

std::string_view raw_value(SettingsPage page) { return kPageNames[static_cast<int>(page)]; }

std::optional<SettingsPage> settings_page(std::string_view raw) {
  for (std::size_t i = 0; i < std::size(kPageNames); ++i) {
    if (kPageNames[i] == raw) return static_cast<SettingsPage>(i);
  }
  return std::nullopt;
}

TextRef title(SettingsPage page) {
  return text_ref("Settings", QString::fromLatin1("settings.page.") +
                                  QString::fromLatin1(raw_value(page).data(),
                                                      static_cast<int>(raw_value(page).size())));
}

std::string WorkspaceModal::identity() const {
  if (const auto* analysis = std::get_if<Analysis>(&sheet)) return analysis->draft_id;
  return "settings";
}

}  // namespace pellix::app
