#pragma once

#include <optional>
#include <string>

namespace pellix::runtime {

// A random (version 4) UUID in lower-case hyphenated form, from the system's cryptographic
// random source; none when that source fails (callers decide whether that is fatal).
std::optional<std::string> random_uuid();

}  // namespace pellix::runtime
