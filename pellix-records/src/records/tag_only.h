#pragma once

// Reading tagged records whose variants include some without fields (a usage window's account
// scope): such a variant is its tag alone. Other keys are dropped, as for any variant, and the
// array form carries nothing after the tag. Only readers need it; writing such variants is
// tagged.h's own.

#include <string>
#include <type_traits>

#include "records/tagged.h"

namespace pellix::records {

template <class V>
requires(!Record<V> && std::is_empty_v<V>) bool read_tagged_variant(HeldBackMembers& held, V&,
                                                                    std::string& error) {
  if (!held.positional || held.elements.empty()) return true;
  error = invalid_length_message(held.elements.size() + 1, "the tag alone");
  return false;
}

}  // namespace pellix::records
