#pragma once

// Shared check for the enumeration tests: every name must round-trip through every reading and
// writing path, and the enumerators must cover exactly the names.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "records/codec.h"
#include "records/record_test_support.h"

namespace pellix::records::testing {

// `last` is the final enumerator: a name table longer or shorter than the enumeration shows up
// here instead of as an out-of-range value at run time.
template <RecordEnum E>
void expect_names_round_trip(E last) {
  const auto& names = EnumTraits<E>::names;
  SCOPED_TRACE(std::string(EnumTraits<E>::name));
  EXPECT_EQ(static_cast<std::size_t>(last) + 1, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const E value = static_cast<E>(i);
    const std::string quoted = "\"" + std::string(names[i]) + "\"";
    EXPECT_EQ(to_name(value), names[i]);
    EXPECT_EQ(from_name<E>(names[i]), value) << names[i];
    EXPECT_EQ(write_json(value), quoted);
    EXPECT_EQ(read_json<E>(quoted), value) << quoted;
    EXPECT_EQ(read_json_value<E>(Json(names[i])), value) << names[i];
  }
}

}  // namespace pellix::records::testing
