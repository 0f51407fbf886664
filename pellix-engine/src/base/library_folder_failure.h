#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace pellix::engine {

// A library folder the system does not let Pellix open (EACCES or EPERM on the folder, or on a
// folder above it): one text, since its rights, not its disk, are what the user can check.
inline constexpr std::string_view kLibraryUnreadableText = "ライブラリのフォルダーを開けません";

// storage_failure_from_errno for opening the library's own folder or reaching it, where a
// refusal (EACCES, EPERM) is kLibraryUnreadableText.
inline EngineError library_open_failure_from_errno(int error_number) {
  if (error_number == EACCES || error_number == EPERM) {
    return EngineError::Storage{std::string(kLibraryUnreadableText)};
  }
  return storage_failure_from_errno(error_number);
}

}  // namespace pellix::engine
