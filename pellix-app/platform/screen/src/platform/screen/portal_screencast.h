#pragma once

// A screen-sharing session of the desktop portal (org.freedesktop.portal.ScreenCast): the
// portal's chooser picks what is shared, the portal starts it and hands over a PipeWire remote
// on which the shared content is a video node. Ends (the portal's session closed) when the object
// goes. The same blocking rules as portal_request.h apply.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/portal_request.h"

namespace pellix::platform::screen {

struct PortalCastOptions {
  // A window instead of a monitor.
  bool window = false;
  // Draw the pointer into the frames (when the portal can).
  bool shows_cursor = false;
  // The token a previous session handed back: the portal may then share the same content again
  // without asking.
  std::string restore_token;
};

struct PortalCastStream {
  std::uint32_t node = 0;
  // The content's size as the portal announces it (0 when it does not).
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The kind the portal says it shares (its source_type: 1 a monitor, 2 a window); 0 when it does
  // not say.
  std::uint32_t source_type = 0;
};

// The portal offers monitors only (a wlroots desktop before window sharing came to its portal).
inline constexpr const char* kNoWindowCaptureText = "This desktop offers no window capture";
// The portal shared another kind of source than was asked (a restored session of another kind):
// its frames are not what the capture is of.
inline constexpr const char* kOtherSourceSharedText =
    "The desktop shared another kind of screen content than was asked";

// Whether the portal's chooser can share single windows (its AvailableSourceTypes); false when
// no portal answers.
bool portal_offers_windows();

class PortalScreenCast {
 public:
  // CreateSession, SelectSources, Start. Fails cancelled when the user dismisses the chooser, and
  // with kNoWindowCaptureText, before any dialog, when a window is asked of a portal that shares
  // monitors only (it would otherwise fail the request obscurely, or share a monitor instead), and
  // with kOtherSourceSharedText when the portal says it shares another kind than was asked.
  static PortalResult<std::unique_ptr<PortalScreenCast>> open(const PortalCastOptions& options);
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  const std::vector<PortalCastStream>& streams() const { return streams_; }
  // The token to keep for the next session; empty when the portal gave none.
  const std::string& restore_token() const { return restore_token_; }
  // OpenPipeWireRemote: a PipeWire socket (the caller owns the descriptor) on which the
  // streams' nodes are visible.
  PortalResult<int> open_pipewire_remote() const;

 private:
  explicit PortalScreenCast(QString session) : session_(std::move(session)) {}
  QString session_;
  std::vector<PortalCastStream> streams_;
  std::string restore_token_;
};

}  // namespace pellix::platform::screen
