/*
 * Keeps each environment's identifiers in one constant table indexed by the enum's value; the
 * lookups return views of string literals, which stay valid for the program's whole run, while the
 * two composed names are built as new strings.
 */
#include "bridge/app_environment.h"

namespace pellix::bridge {
namespace {

struct Row {
  std::string_view raw;
  std::string_view bundle;
  std::string_view app;
  std::string_view display;
};
// Rows stand in the enum's order (local 0, dev 1, production 2), so a reordered enumerator or row
// would silently swap identifiers.
constexpr Row kRows[] = {
    {"local", "com.pellix.app.dev", "Pellix Local", "Pellix"},
    {"dev", "com.pellix.app.cloud-dev", "Pellix Dev", "Pellix Dev"},
    {"production", "com.pellix.app", "Pellix", "Pellix Production"},
};
// No range check: a value cast from outside the three enumerators would index past the table.
const Row& row(AppEnvironment environment) { return kRows[static_cast<int>(environment)]; }

}  // namespace

std::string_view raw_value(AppEnvironment environment) { return row(environment).raw; }

std::optional<AppEnvironment> app_environment_from_raw(std::string_view raw) {
  // The bound repeats the table's row count and must grow with it, or a new row's text would not
  // be recognised.
  for (int i = 0; i < 3; ++i) {
    if (kRows[i].raw == raw) return static_cast<AppEnvironment>(i);
  }
  return std::nullopt;
}

std::string_view bundle_identifier(AppEnvironment environment) { return row(environment).bundle; }
std::string_view app_name(AppEnvironment environment) { return row(environment).app; }
std::string_view display_name(AppEnvironment environment) { return row(environment).display; }

std::string service_name(AppEnvironment environment) {
  std::string name(bundle_identifier(environment));
  if (environment != AppEnvironment::local) name += ".service-v1";
  return name;
}

std::string scoped(AppEnvironment environment, std::string_view name) {
  std::string out(name);
  if (environment != AppEnvironment::local) {
    // An empty name still gets the dot and suffix, so "" under dev gives ".dev".
    out += '.';
    out += raw_value(environment);
  }
  return out;
}

}  // namespace pellix::bridge
