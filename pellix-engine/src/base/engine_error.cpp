/*
 * Renders an EngineError as text, with or without its kind's prefix, and turns failures of the
 * layers below into EngineError values. The errno conversions end in the std::error_code overload,
 * so a full disk gets the same fixed text by either route. The two predicates recognize such
 * conditions later by comparing whole messages, so a message that is reworded or prefixed on the
 * way no longer matches.
 */
#include "base/engine_error.h"

#include <cerrno>

#include "base/library_folder_failure.h"

namespace pellix::engine {

// For the kinds that hold a message string, the view points into this object, so it must not
// outlive the error or a change to it.
std::string_view EngineError::message() const {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using K = std::decay_t<decltype(kind)>;
        // Closed has no message member, so it needs its own branch for the visitor to compile.
        if constexpr (std::is_same_v<K, Closed>) {
          return {};
        } else if constexpr (std::is_same_v<K, Codec> || std::is_same_v<K, Analysis>) {
          return kind.error.message();
        } else {
          return kind.message;
        }
      },
      kind_);
}

std::string EngineError::text() const {
  auto prefixed = [](std::string_view prefix, const std::string& message) {
    std::string text(prefix);
    text += message;
    return text;
  };
  return std::visit(
      [&](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Closed>) {
          return std::string(kClosedText);
        } else if constexpr (std::is_same_v<K, NotFound>) {
          return prefixed(kNotFoundPrefix, kind.message);
        } else if constexpr (std::is_same_v<K, InvalidInput>) {
          return prefixed(kInvalidInputPrefix, kind.message);
        } else if constexpr (std::is_same_v<K, InvalidState>) {
          return prefixed(kInvalidStatePrefix, kind.message);
        } else if constexpr (std::is_same_v<K, InputInterrupted>) {
          return prefixed(kInputInterruptedPrefix, kind.message);
        } else if constexpr (std::is_same_v<K, Storage>) {
          return prefixed(kStoragePrefix, kind.message);
        } else {
          // Codec and Analysis land here; their text is passed on with no prefix added.
          return kind.error.text();
        }
      },
      kind_);
}

EngineError storage_failure(const database::DbError& error) {
  return EngineError::Storage{error.message};
}

EngineError storage_failure(const records::ReadError& error) {
  return EngineError::Storage{error.text()};
}

EngineError storage_failure(const std::error_code& error) {
  // The number is compared with errno constants only in these categories, since the same value in
  // another category can mean something else.
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  if (errno_value && (error.value() == ENOSPC || error.value() == EDQUOT)) {
    return EngineError::Storage{std::string(kDiskFullText)};
  }
  return EngineError::Storage{error.message()};
}

EngineError storage_failure_from_errno(int error_number) {
  return storage_failure(std::error_code(error_number, std::generic_category()));
}

EngineError library_failure_from_errno(int error_number) {
  // EROFS gives the read-only text here, while ENOSPC falls through and becomes kDiskFullText.
  if (error_number == EACCES || error_number == EPERM || error_number == EROFS) {
    return EngineError::Storage{std::string(kLibraryReadOnlyText)};
  }
  return storage_failure_from_errno(error_number);
}

bool is_library_condition_text(std::string_view message) {
  for (std::string_view text :
       {kDiskFullText, kDatabaseDamagedText, kLibraryReadOnlyText, kDatabaseUnopenableText,
        kDiskIoErrorText, kLibraryUnreadableText}) {
    // The match is exact: kDiskFullText alone passes, but "Storage failed: " followed by it does
    // not.
    if (message == text) return true;
  }
  return false;
}

bool is_disk_full(const EngineError& error) {
  const auto* storage = error.get_if<EngineError::Storage>();
  return storage != nullptr && storage->message == kDiskFullText;
}

EngineError use_case_failure(const core::UseCaseError& error) {
  using Kind = core::UseCaseError::Kind;
  switch (error.kind()) {
    case Kind::InvalidInput: return EngineError::InvalidInput{error.message()};
    case Kind::InvalidState: return EngineError::InvalidState{error.message()};
    case Kind::Ai: return EngineError::Analysis{error.analysis()};
    // Leaves the switch for the Storage return below, which carries text() where the cases above
    // carry message().
    case Kind::Json: break;
  }
  return EngineError::Storage{error.text()};
}

}  // namespace pellix::engine
