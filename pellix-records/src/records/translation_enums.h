#pragma once

// Unit enumerations of translation choices and manual-input attachments.

#include <cstdint>

#include "records/enum_traits.h"

namespace pellix::records {

// How closely a translation follows the source.
enum class TranslationWording : std::uint8_t { source, natural };
PELLIX_ENUM(TranslationWording, "source", "natural")

// Which English a translation into English uses.
enum class EnglishVariant : std::uint8_t { unspecified, united_states, united_kingdom };
PELLIX_ENUM(EnglishVariant, "unspecified", "united_states", "united_kingdom")

// The kind of a file attached to a manual input.
enum class ManualFileKind : std::uint8_t { text, markdown, image, pdf };
PELLIX_ENUM(ManualFileKind, "text", "markdown", "image", "pdf")

}  // namespace pellix::records
