#pragma once

#include <cstdint>

#include "records/enum_traits.h"

namespace pellix::records {

// Which library a data directory belongs to; recorded once in the library's environment file.
enum class AppEnvironment : std::uint8_t { local, dev, production };
PELLIX_ENUM(AppEnvironment, "local", "dev", "production")

}  // namespace pellix::records
