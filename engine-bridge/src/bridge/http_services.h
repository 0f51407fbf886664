#pragma once

// Where the engine reaches the two HTTP model services ("opencode-go" and "command-code") and
// which certificate authorities their servers must chain to. The application leaves it unset
// (the services' own addresses, the system's trust store); a test points it at a server of its
// own with that server's CA. Configuration only: no key travels here, and none is logged.

#include <optional>
#include <string>

#include "pellix/wire/records.h"

namespace pellix::bridge {

struct HttpServices {
  // https addresses without a trailing "/", e.g. "https://127.0.0.1:4433/zen/go/v1"; empty:
  // that service's own address.
  std::string opencode_go_base;
  std::string command_code_base;
  // PEM certificates, the only anchors trusted when given; none: the system's trust store.
  std::optional<std::string> trust_anchors_pem;
};

wire::FfiHttpServicesConfig to_binding(const HttpServices& services);

}  // namespace pellix::bridge
