#pragma once

// The value records of the window and display choosers: a window that can be captured, the
// catalog of one listing, an application in the picker's list and an entry of the screen choice
// panel.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellix::platform::screen {

// One window of one process.
struct CaptureWindowKey {
  std::int32_t application_id = 0;  // the owning process id
  std::uint32_t window_id = 0;
  bool operator==(const CaptureWindowKey&) const = default;
  auto operator<=>(const CaptureWindowKey&) const = default;
};

struct CaptureWindowCandidate {
  std::uint32_t id = 0;  // the window id
  std::int32_t application_id = 0;
  std::string application_name;
  // The window's title, or the "screenPicker.untitledWindow" text when it has none.
  std::string title;
  bool operator==(const CaptureWindowCandidate&) const = default;
  CaptureWindowKey key() const { return {application_id, id}; }
};

struct CaptureWindowCatalog {
  // In the order the display server lists them (bottom to top of the stacking order on X11).
  std::vector<CaptureWindowCandidate> windows;
  bool operator==(const CaptureWindowCatalog&) const = default;
};

struct CaptureApplicationChoice {
  std::int32_t id = 0;  // the process id
  std::string title;    // the application name of its first window in catalog order
  std::ptrdiff_t window_count = 0;
  bool operator==(const CaptureApplicationChoice&) const = default;
};

// The picker's order: by title (byte order of the UTF-8 texts, so case-sensitive and not
// locale-aware), equal titles by the decimal text of the id compared as text (10 before 9).
bool application_before(const CaptureApplicationChoice& a, const CaptureApplicationChoice& b);

// One entry of the screen choice panel; for a display `id` is its id in decimal.
struct ScreenChoice {
  std::string id;
  std::string title;
  std::string subtitle;  // empty: none shown
  bool operator==(const ScreenChoice&) const = default;
};

}  // namespace pellix::platform::screen

template <>
struct std::hash<pellix::platform::screen::CaptureWindowKey> {
  std::size_t operator()(const pellix::platform::screen::CaptureWindowKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(
        (std::uint64_t{static_cast<std::uint32_t>(key.application_id)} << 32) | key.window_id);
  }
};
