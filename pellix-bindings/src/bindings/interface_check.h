#pragma once

// The start-up check of the binding: the engine's contract version, then one checksum per
// exported function, each compared with the value this side was built with from the same
// description. Only when everything matches are the callback tables registered. The check runs
// once per process; its result never changes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellix::bindings {

enum class InterfaceCheck : std::uint8_t { kOk = 0, kContractVersionMismatch = 1, kChecksumMismatch = 2 };

inline constexpr std::string_view kContractVersionMismatchText =
    "The binding contract versions of the engine and the application differ; clean and rebuild "
    "the project.";
inline constexpr std::string_view kChecksumMismatchText =
    "The interface checksums of the engine and the application differ; clean and rebuild the "
    "project.";

// One compared function: the engine's checksum function and the value this side expects of it.
struct ExpectedChecksum {
  std::string_view name;
  std::uint16_t (*function)();
  std::uint16_t expected;
};

// The comparisons of the check on given values: the contract versions, then each checksum in
// order up to the first difference (the later functions are not called). The process-wide check
// runs it on the engine's version and this side's own table.
InterfaceCheck compare_interface(std::uint32_t engine_version, std::uint32_t expected_version,
                                 std::span<const ExpectedChecksum> checksums);

// Runs the check on the first call (one thread runs it, the others wait) and returns its result.
InterfaceCheck interface_check();
std::string_view interface_check_text(InterfaceCheck check);

// The compared functions as "object.method", in the order of comparison: the first difference
// ends the check, so a difference in the last one (the constructor) is found after all others.
std::vector<std::string_view> checksum_order();

}  // namespace pellix::bindings
