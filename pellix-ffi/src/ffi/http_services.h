#pragma once

// The HTTP model services' addresses and trust anchors as the UI side hands them to the engine's
// constructor: checked here, so that a typo or a plain-text address is refused at the opening
// instead of surfacing later as a provider failure of some summary.

#include <optional>
#include <string_view>

#include "ffi/call_frame.h"
#include "inference/http_api_provider.h"
#include "pellix/wire/records.h"

namespace pellix::ffi {

inline constexpr std::string_view kHttpServiceNotHttpsText =
    "An HTTP model service's base address must be an https address with a host and no "
    "trailing \"/\"";
inline constexpr std::string_view kHttpServiceTrustAnchorsText =
    "The HTTP model services' trust anchors hold no readable PEM certificate";

// None keeps the engine's defaults (the services' own addresses, the system's trust store); so
// does an empty base for its service.
CallResult<inference::HttpServicesConfig> http_services_from_wire(
    const std::optional<wire::FfiHttpServicesConfig>& config);

}  // namespace pellix::ffi
