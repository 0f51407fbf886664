#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/errors/analysis_error.h"
#include "core/errors/codec_error.h"
#include "core/errors/use_case_error.h"
#include "base/db_error.h"
#include "records/read_error.h"

namespace pellix::engine {

inline constexpr std::string_view kClosedText = "Engine is closed";
inline constexpr std::string_view kNotFoundPrefix = "Not found: ";
inline constexpr std::string_view kInvalidInputPrefix = "Invalid input: ";
inline constexpr std::string_view kInvalidStatePrefix = "Invalid state: ";
inline constexpr std::string_view kInputInterruptedPrefix = "Audio input interrupted: ";
inline constexpr std::string_view kStoragePrefix = "Storage failed: ";
// A write the library's disk had no room for, whether SQLite's or a media file's: one text, so
// that the window can say what the user can do about it.
inline constexpr std::string_view kDiskFullText = "ライブラリのディスクに空きがありません";
// A database file SQLite cannot read as one (SQLITE_CORRUPT, SQLITE_NOTADB): one text too, since
// SQLite's own words reach the user in English and say nothing of what to do.
inline constexpr std::string_view kDatabaseDamagedText = "ライブラリのデータベースが壊れています";
// A library the system lets Pellix read but not write (SQLITE_READONLY; a read-only file, folder
// or mount): one text, so that the window can say what the user can do about it.
inline constexpr std::string_view kLibraryReadOnlyText = "ライブラリに書き込めません";
// A database SQLite cannot open at all (SQLITE_CANTOPEN, SQLITE_PERM): a folder in the file's
// place, or a library folder in which its journal files cannot be made.
inline constexpr std::string_view kDatabaseUnopenableText = "ライブラリのデータベースを開けません";
// A read or write the library's disk failed (SQLITE_IOERR): a failing disk, or one gone away.
inline constexpr std::string_view kDiskIoErrorText = "ライブラリのディスクを読み書きできません";
// A missing or empty database in a library whose media folders hold something: opening it would
// start a new, empty library and leave every recording orphaned, so the open is refused with this
// one text, which the window says with what the user can do.
inline constexpr std::string_view kDatabaseMissingText =
    "録音が残るライブラリにデータベースがありません";

// The error of every engine operation. Each kind is its own type, so a caller writes
//   return std::unexpected(EngineError::InvalidState{"Recording media is no longer writable"});
// and tests a result with error().is<EngineError::Storage>().
//
// The carried message is what crosses the binding surface; text() adds the kind's prefix for
// display. Codec and Analysis carry the core's codec and AI errors, whose own display texts
// are theirs.
class EngineError {
 public:
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct NotFound {
    std::string message;
    bool operator==(const NotFound&) const = default;
  };
  struct InvalidInput {
    std::string message;
    bool operator==(const InvalidInput&) const = default;
  };
  struct InvalidState {
    std::string message;
    bool operator==(const InvalidState&) const = default;
  };
  struct InputInterrupted {
    std::string message;
    bool operator==(const InputInterrupted&) const = default;
  };
  struct Storage {
    std::string message;
    bool operator==(const Storage&) const = default;
  };

  struct Codec {
    core::CodecError error;
    bool operator==(const Codec&) const = default;
  };
  struct Analysis {
    core::AnalysisError error;
    bool operator==(const Analysis&) const = default;
  };

  using Kind = std::variant<Closed, NotFound, InvalidInput, InvalidState, InputInterrupted,
                            Storage, Codec, Analysis>;

  template <class V>
  requires std::is_constructible_v<Kind, V&&> EngineError(V&& kind)
      : kind_(std::forward<V>(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind_);
  }

  // The carried message without the display prefix; empty for Closed; the inner error's own
  // message for Codec and Analysis.
  std::string_view message() const;
  // The display text: "Storage failed: disk I/O error", "Engine is closed", ...
  std::string text() const;

  bool operator==(const EngineError&) const = default;

 private:
  Kind kind_;
};

// Every file-system, SQLite and JSON failure becomes Storage carrying that failure's own text
// and nothing else, but a full disk (ENOSPC, EDQUOT, SQLITE_FULL) is kDiskFullText, and SQLite's
// damaged, read-only, unopenable and I/O failures are the texts above. These conversions never
// fail.
EngineError storage_failure(const database::DbError& error);
EngineError storage_failure(const records::ReadError& error);  // text() with its position
EngineError storage_failure(const std::error_code& error);     // the system's text
EngineError storage_failure_from_errno(int error_number);
// The same for a write into the library's own folder (its lock, database, media and copies),
// where a write the system refuses (EACCES, EPERM, EROFS) is kLibraryReadOnlyText. Not for files
// of the user's choosing, whose refusal says nothing of the library.
EngineError library_failure_from_errno(int error_number);
// One of the texts above that a caller passes on as it is, with nothing of its own before it:
// the window knows each by its words and says what the user can do.
bool is_library_condition_text(std::string_view message);
// The failure was a write the disk had no room for.
bool is_disk_full(const EngineError& error);

// A failure of the core rules, by its kind: InvalidInput and InvalidState keep their message, an
// AI failure stays one, and a JSON failure becomes Storage carrying its display text.
EngineError use_case_failure(const core::UseCaseError& error);

}  // namespace pellix::engine
