/*
 * Passes the service addresses and trust anchors on unchanged, by position, into the binding's
 * record.
 */
#include "bridge/http_services.h"

namespace pellix::bridge {

wire::FfiHttpServicesConfig to_binding(const HttpServices& services) {
  return {services.opencode_go_base, services.command_code_base, services.trust_anchors_pem};
}

}  // namespace pellix::bridge
