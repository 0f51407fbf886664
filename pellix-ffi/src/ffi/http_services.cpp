#include "ffi/http_services.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace pellix::ffi {
namespace {

bool http_services_base_is_sound(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  if (!base.starts_with(scheme) || base.ends_with('/')) return false;
  const std::string_view rest = base.substr(scheme.size());
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  // No user information: an address of the form user@host is a way to hide the real host.
  return !authority.empty() && authority.front() != ':' &&
         authority.find('@') == std::string_view::npos &&
         authority.find_first_of(" \t\r\n") == std::string_view::npos &&
         rest.find_first_of("?#") == std::string_view::npos;
}

// At least one certificate, and nothing in the text that is not one: a bundle that half parses
// would quietly trust fewer servers than its author meant.
bool http_services_anchors_are_sound(const std::string& pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int certificates = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++certificates;
  }
  BIO_free(bio);
  // The read ends at the text's end with "no start line"; any other error is a broken block.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return certificates > 0 && clean_end;
}

}  // namespace

CallResult<inference::HttpServicesConfig> http_services_from_wire(
    const std::optional<wire::FfiHttpServicesConfig>& config) {
  inference::HttpServicesConfig services;
  if (!config) return services;
  for (const std::string* base : {&config->opencode_go_base, &config->command_code_base}) {
    if (!base->empty() && !http_services_base_is_sound(*base)) {
      return std::unexpected(conversion_failure("config", kHttpServiceNotHttpsText));
    }
  }
  if (config->trust_anchors_pem && !http_services_anchors_are_sound(*config->trust_anchors_pem)) {
    return std::unexpected(conversion_failure("config", kHttpServiceTrustAnchorsText));
  }
  // An empty base keeps that service's own address: a setting may move one service alone.
  if (!config->opencode_go_base.empty()) services.opencode_go_base = config->opencode_go_base;
  if (!config->command_code_base.empty()) services.command_code_base = config->command_code_base;
  services.trust_anchors_pem = config->trust_anchors_pem;
  return services;
}

}  // namespace pellix::ffi
