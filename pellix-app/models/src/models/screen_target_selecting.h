#pragma once

// The one picker through which the screen model asks the user what to capture. The window's
// picker (overlay, display chooser, window chooser) implements it; the model only sees a target
// or why there is none.

#include <QCoro/QCoroTask>
#include <expected>
#include <string>

#include "platform/screen/screen_target.h"

namespace pellix::app {

enum class ScreenTargetRequest : unsigned char { region, display, window, application };

struct TargetSelectionFailure {
  enum class Kind : unsigned char { cancelled, failed };
  Kind kind = Kind::cancelled;
  // The failure's text for the user when it failed.
  std::string message;
  bool cancelled() const { return kind == Kind::cancelled; }
  static TargetSelectionFailure cancellation() { return {}; }
  static TargetSelectionFailure failure(std::string text) {
    return {Kind::failed, std::move(text)};
  }
};

// The chosen target, or why there is none (boxed: a coroutine cannot carry std::expected itself).
struct TargetSelection {
  TargetSelection(platform::screen::TargetPointer chosen) : result(std::move(chosen)) {}  // NOLINT
  TargetSelection(TargetSelectionFailure failure)
      : result(std::unexpected(std::move(failure))) {}  // NOLINT
  TargetSelection() : TargetSelection(TargetSelectionFailure::cancellation()) {}
  std::expected<platform::screen::TargetPointer, TargetSelectionFailure> result;
};

class ScreenTargetSelecting {
 public:
  virtual ~ScreenTargetSelecting() = default;
  // One selection at a time: a new one cancels the one still open.
  virtual QCoro::Task<TargetSelection> select_target(ScreenTargetRequest request) = 0;
  // Ends every open selection; its select_target() answers as cancelled.
  virtual void cancel() = 0;
};

}  // namespace pellix::app
