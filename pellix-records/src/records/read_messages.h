/*
 * Builds the wording of read errors in two steps: a describe function renders the offending input,
 * and invalid_type or invalid_value sets it against what was expected.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::records {

// Descriptions used in invalid-type and invalid-value messages.
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

}  // namespace pellix::records
