#pragma once

// The environment a build belongs to (a developer's local build, the development build, the
// production build) and the identifiers that keep its state apart from the other builds'.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::bridge {

enum class AppEnvironment : std::uint8_t { local, dev, production };

std::string_view raw_value(AppEnvironment environment);
// Exactly the three raw values; any other text is no environment.
std::optional<AppEnvironment> app_environment_from_raw(std::string_view raw);

std::string_view bundle_identifier(AppEnvironment environment);
std::string_view app_name(AppEnvironment environment);
std::string_view display_name(AppEnvironment environment);
// The settings suite's name: the bundle identifier, with ".service-v1" outside local builds.
std::string service_name(AppEnvironment environment);
// `name` as this environment keeps it apart: unchanged for local, else name + "." + raw value.
std::string scoped(AppEnvironment environment, std::string_view name);

}  // namespace pellix::bridge
