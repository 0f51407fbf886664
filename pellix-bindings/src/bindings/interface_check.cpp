/*
 * Decides once whether the engine and this side were built from the same description, and connects
 * the callbacks only if so. The contract .def list is expanded twice with different macros: first
 * into the checksum table, then into one registration call per callback interface. interface_check
 * runs the comparison through run_check and keeps the result in a static, while compare_interface
 * works on whatever values it is given.
 */
#include "bindings/interface_check.h"

#include <string_view>

#include "bindings/callback_vtables.h"
#include "pellix/contract/checksum.h"
#include "pellix_ffi.h"

namespace pellix::bindings {
namespace {

using ChecksumEntry = ExpectedChecksum;

// A build made to disagree on one method's checksum, as a side built from another description
// would; only the interface check's own test makes one.
constexpr std::uint16_t expected_checksum(std::string_view name, std::uint16_t value) {
#ifdef PELLIX_BINDINGS_SKEWED_METHOD
  // Flipping the lowest bit guarantees a different value: 0x1234 becomes 0x1235.
  if (name == PELLIX_BINDINGS_SKEWED_METHOD) return value ^ 1;
#endif
  (void)name;
  return value;
}

// For object enginehandle and method model_catalog this yields the name
// "enginehandle.model_catalog" and the address of
// engine_checksum_method_enginehandle_model_catalog. The trailing comma makes each expansion an
// array element.
#define PELLIX_FFI_SYNC(object, method, Ret, params, signature)                          \
  ChecksumEntry{#object "." #method, &engine_checksum_method_##object##_##method,       \
                expected_checksum(#object "." #method,                                  \
                                  contract::checksum(#object, #method, signature))},
// The sync macro does not use its Ret argument, so void serves for every async method.
#define PELLIX_FFI_ASYNC(object, method, kind, params, signature) \
  PELLIX_FFI_SYNC(object, method, void, params, signature)
// The constructor is added by hand after the list. The #undefs that follow clear the macro names
// for the second expansion in run_check.
const ChecksumEntry kChecksums[] = {
#include "pellix_ffi_contract.def"
    ChecksumEntry{"enginehandle.new", &engine_checksum_constructor_enginehandle_new,
                  expected_checksum("enginehandle.new",
                                    contract::checksum("enginehandle", "new",
                                                       contract::kConstructorSignature))},
};
#undef PELLIX_FFI_SYNC
#undef PELLIX_FFI_ASYNC
#undef PELLIX_FFI_OBJECT
#undef PELLIX_FFI_CALLBACK

InterfaceCheck run_check() {
  const InterfaceCheck compared =
      compare_interface(engine_contract_version(), contract::kContractVersion, kChecksums);
  // Leaving here keeps every callback table unregistered after a mismatch.
  if (compared != InterfaceCheck::kOk) return compared;
    // Registration order is the interfaces' names in alphabetical order, as the description
    // lists them.
#define PELLIX_FFI_CALLBACK(object, Interface) \
  register_callback_vtable_##object(vtable_of_##Interface());
#include "pellix_ffi_contract.def"
#undef PELLIX_FFI_SYNC
#undef PELLIX_FFI_ASYNC
#undef PELLIX_FFI_OBJECT
#undef PELLIX_FFI_CALLBACK
  return InterfaceCheck::kOk;
}

}  // namespace

InterfaceCheck compare_interface(std::uint32_t engine_version, std::uint32_t expected_version,
                                 std::span<const ExpectedChecksum> checksums) {
  if (engine_version != expected_version) return InterfaceCheck::kContractVersionMismatch;
  for (const ExpectedChecksum& entry : checksums) {
    if (entry.function() != entry.expected) return InterfaceCheck::kChecksumMismatch;
  }
  return InterfaceCheck::kOk;
}

InterfaceCheck interface_check() {
  // Asked before every call: once made, the answer costs one load.
  static const InterfaceCheck result = run_check();
  return result;
}

std::vector<std::string_view> checksum_order() {
  // The views point at string literals, so they stay valid after the vector is gone.
  std::vector<std::string_view> names;
  names.reserve(std::size(kChecksums));
  for (const ChecksumEntry& entry : kChecksums) names.push_back(entry.name);
  return names;
}

std::string_view interface_check_text(InterfaceCheck check) {
  switch (check) {
    case InterfaceCheck::kOk:
      return "";
    case InterfaceCheck::kContractVersionMismatch:
      return kContractVersionMismatchText;
    case InterfaceCheck::kChecksumMismatch:
      return kChecksumMismatchText;
  }
  // Reached only by a value outside the enumerators, which is then reported as a mismatch and not
  // as the empty text of kOk.
  return kChecksumMismatchText;
}

}  // namespace pellix::bindings
