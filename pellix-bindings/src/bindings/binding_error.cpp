/*
 * Puts the binding layer's failures into words and maps wire read faults onto its failure kinds. A
 * read fault goes through from(), which leaves the message empty, so the text comes from
 * description(), which picks a fixed sentence by kind and uses the stored message for an engine
 * panic.
 */
#include "bindings/binding_error.h"

namespace pellix::bindings {

std::string BindingInternalError::description() const {
  switch (kind) {
    case Kind::kEnginePanic:
      return message;
    case Kind::kBufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::kIncompleteData:
      return "The buffer still has data after lifting its containing value";
    case Kind::kUnexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::kUnexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case Kind::kUnexpectedNullPointer:
      return "Raw pointer value was null";
    case Kind::kUnexpectedCallStatusCode:
      return "The engine returned a call status code this binding does not know";
    case Kind::kUnexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case Kind::kUnexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return message;
}

BindingInternalError BindingInternalError::from(const wire::ReadError& error) {
  switch (error.fault) {
    case wire::ReadFault::kIncompleteData:
      return {Kind::kIncompleteData, {}};
    case wire::ReadFault::kUnexpectedOptionalTag:
      return {Kind::kUnexpectedOptionalTag, {}};
    case wire::ReadFault::kUnexpectedEnumCase:
      return {Kind::kUnexpectedEnumCase, {}};
    case wire::ReadFault::kBufferOverflow:
    // A bad bool has no kind of its own: it leaves the switch and is reported as kBufferOverflow,
    // with that kind's text.
    case wire::ReadFault::kUnexpectedBool:
    case wire::ReadFault::kNegativeLength:
      break;
  }
  // A negative length is never written; reading it is the same broken promise as running past
  // the end.
  return {Kind::kBufferOverflow, {}};
}

}  // namespace pellix::bindings
