#pragma once

// The user's translation styles: stored in `translation_styles` beside the built-in styles of
// the core, which are never stored, saved or deleted. A user style keeps its id ("custom-" and a
// UUID) for life; each save raises its version by one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/translation_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::translation::store {

using storage::Storage;
using storage::StoreResult;

inline constexpr std::string_view kBuiltinReadonlyText = "builtin_translation_style_readonly";
inline constexpr std::string_view kStyleNotFoundText = "translation_style";
inline constexpr std::string_view kVersionExhaustedText = "translation_style_version_exhausted";
inline constexpr std::string_view kBodyMissingText = "translation_style_body_missing";
inline constexpr std::string_view kCustomIdPrefix = "custom-";
inline constexpr std::string_view kCustomDescription = "カスタム";

// The built-in styles in their fixed order, then the stored ones in the order first saved.
StoreResult<std::vector<records::TranslationStyle>> list_styles(Storage& storage);

// Creates a style (no id) or replaces the stored one with that id; the name is stored trimmed,
// the body as given.
StoreResult<records::TranslationStyle> save_style(Storage& storage,
                                                  const std::optional<std::string>& id,
                                                  std::string_view name, std::string_view body);

// Removes a user style; an id that is not stored is no error.
StoreResult<void> delete_style(Storage& storage, std::string_view id);

struct ResolvedStyle {
  records::TranslationStyle style;
  std::string instruction;
};
// The style and the instruction a translation request uses.
StoreResult<ResolvedStyle> resolve_style(Storage& storage, std::string_view id);

}  // namespace pellix::translation::store
