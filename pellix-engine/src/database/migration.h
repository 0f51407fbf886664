#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pellix::database {

// One entry of the embedded migration catalogue. A registered entry never changes: a schema
// change is always a new entry, and the library refuses a database whose history names a text
// or a structure this build does not know.
struct Migration {
  std::uint32_t revision;          // 1 for the first entry, then consecutive
  std::string_view id;             // six digits of the revision, "_", a name
  std::string_view sha256;         // SHA-256 of `sql` exactly as embedded
  std::string_view sql;            // run as one multi-statement batch
  std::string_view schema_sha256;  // structure fingerprint after this migration
};

// The catalogue, in ascending revision; its last revision is the latest this build knows.
std::span<const Migration> migrations();

}  // namespace pellix::database
