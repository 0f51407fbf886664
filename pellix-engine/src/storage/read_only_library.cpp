#include "storage/read_only_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pellix::storage {

engine::EngineError on_read_only_library(engine::EngineError error,
                                         const std::filesystem::path& library) {
  if (!error.is<engine::EngineError::Storage>()) return error;
  // O_TMPFILE leaves nothing behind in a folder that still takes files.
  const int probe = ::open(library.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    return error;
  }
  if (errno != EROFS) return error;
  return engine::EngineError::Storage{std::string(kLibraryTurnedReadOnlyText)};
}

}  // namespace pellix::storage
