#pragma once

// How the settings sheet and the other sheets of the main window are addressed: the settings
// pages, the capture settings a page can scroll to, the sheet on screen (at most one) and the
// record of the settings sheet that is open.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/string_tables.h"

namespace pellix::app {

enum class SettingsPage : unsigned char { general, capture, recognition, summary, connections };
inline constexpr SettingsPage kSettingsPages[] = {SettingsPage::general, SettingsPage::capture,
                                                  SettingsPage::recognition, SettingsPage::summary,
                                                  SettingsPage::connections};

std::string_view raw_value(SettingsPage page);
// Exactly the page names; anything else is no page.
std::optional<SettingsPage> settings_page(std::string_view raw);
TextRef title(SettingsPage page);

// The capture settings the capture page scrolls to, and the capture-settings popover.
enum class CaptureSettingsKind : unsigned char { recording, screenshot, video };

struct SettingsSheetSnapshot {
  SettingsPage page = SettingsPage::general;
  std::optional<CaptureSettingsKind> focus;
  bool operator==(const SettingsSheetSnapshot&) const = default;
};

// The sheet the main window shows: the settings, or the composer of one analysis draft.
struct WorkspaceModal {
  struct Analysis {
    std::string draft_id;
    bool operator==(const Analysis&) const = default;
  };
  std::variant<SettingsSheetSnapshot, Analysis> sheet;

  static WorkspaceModal settings(SettingsPage page, std::optional<CaptureSettingsKind> focus) {
    return {SettingsSheetSnapshot{page, focus}};
  }
  static WorkspaceModal analysis(std::string draft_id) { return {Analysis{std::move(draft_id)}}; }
  // Every settings sheet is one sheet whatever its page, so changing the page keeps it on
  // screen; each draft has a sheet of its own.
  std::string identity() const;
  const SettingsSheetSnapshot* settings_sheet() const {
    return std::get_if<SettingsSheetSnapshot>(&sheet);
  }
  bool operator==(const WorkspaceModal&) const = default;
};

}  // namespace pellix::app
