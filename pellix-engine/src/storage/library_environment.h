#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "records/app_environment.h"

namespace pellix::storage {

inline constexpr std::string_view kEnvironmentFileName = "service-environment.json";
inline constexpr std::string_view kEnvironmentMismatchText = "Library environment mismatch";
inline constexpr std::string_view kOnlyLocalAdoptsText = "Only Local may adopt an existing library";

// The environment file's whole content: the name as one JSON string, "\"dev\"" and so on.
std::string environment_file_text(records::AppEnvironment environment);

// Makes sure the data directory belongs to `environment`. A directory with an environment file
// must name this environment ("Library environment mismatch" otherwise; the file is never
// rewritten). A directory without one is claimed by writing it, durably, under a staging name
// first; but only Local may claim a directory that already holds anything besides the lock
// file, so a dev or production engine never takes over a library it did not create.
std::expected<void, engine::EngineError> check_environment(records::AppEnvironment environment,
                                                           const std::filesystem::path& data_dir);

}  // namespace pellix::storage
