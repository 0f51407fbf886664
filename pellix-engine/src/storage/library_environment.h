#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "media/file_system.h"
#include "records/app_environment.h"

namespace pellix::storage {

inline constexpr std::string_view kEnvironmentFileName = "service-environment.json";
inline constexpr std::string_view kEnvironmentMismatchText = "Library environment mismatch";
inline constexpr std::string_view kOnlyLocalAdoptsText = "Only Local may adopt an existing library";
inline constexpr std::string_view kEnvironmentFileTooLargeText =
    "Library environment file is too large";
// The staging name the environment file is written under before it is moved into place. It is
// fixed (one writer holds the directory lock), so a copy left by a kill is known for what it is:
// never taken for library content, and replaced by the next first open.
inline constexpr std::string_view kEnvironmentStagingName = ".tmpenvfil";

// The environment file's whole content: the name as one JSON string, "\"dev\"" and so on.
std::string environment_file_text(records::AppEnvironment environment);

// What claiming a directory for an environment still takes once the open is accepted: nothing
// when its file already names the environment, else writing the file, after removing the
// staging copies older builds left under other names.
struct EnvironmentClaim {
  bool write_file = false;
  std::vector<std::string> stale_staging;
};

// Checks, reading only, that the data directory belongs to `environment`. A directory with an
// environment file must name this environment ("Library environment mismatch" otherwise; the
// file is never rewritten). A directory without one is to be claimed by writing it; but only
// Local may claim a directory that already holds anything besides the lock file (and a staging
// copy left by an interrupted first open), so a dev or production engine never takes over a
// library it did not create.
std::expected<EnvironmentClaim, engine::EngineError> check_environment(
    records::AppEnvironment environment, const std::filesystem::path& data_dir,
    media::FileSystem& fs);

// Carries out the claim: the file is written durably, under a staging name first.
std::expected<void, engine::EngineError> claim_environment(const EnvironmentClaim& claim,
                                                           records::AppEnvironment environment,
                                                           const std::filesystem::path& data_dir,
                                                           media::FileSystem& fs);

}  // namespace pellix::storage
