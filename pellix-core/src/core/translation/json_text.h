#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pellix::translation {

// Compact JSON text of a prompt value: no white space, non-ASCII written as is. Malformed UTF-8
// (which the record readers never let through) is replaced rather than thrown on.
template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pellix::translation
