#pragma once

// Whether the engine accepts a set of HTTP model services. The engine reads them only as it
// opens, so a setting of the running application is checked by an engine opened for nothing
// else: the answer is the engine's own, and a setting it would refuse is never kept.

#include <cstdint>
#include <memory>
#include <optional>

#include "bridge/codec_adapters.h"
#include "bridge/engine_failure.h"
#include "bridge/http_services.h"

namespace pellix::bridge {

// The part of the services an engine's refusal at its opening names.
enum class HttpServicesRefusal : std::uint8_t { address, trust_anchors };

// None when `failure` is not a refusal of the services.
std::optional<HttpServicesRefusal> http_services_refusal(const EngineFailure& failure);

// Opens an engine with `services` and the application's audio codec in a folder of its own and
// shuts it down again; its refusal when it would not open. Blocks for the opening: call it away
// from the GUI thread.
EngineResult<void> check_http_services(const HttpServices& services,
                                       std::shared_ptr<AudioCodec> codec);

}  // namespace pellix::bridge
