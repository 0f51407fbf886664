// Starts the way the application does, with a binding whose checksum of one method differs from
// the engine's: prints the interface check's text and exits 3 when the start is refused.

#include <cstdio>

#include "bindings/interface_check.h"

int main() {
  const auto check = pellix::bindings::interface_check();
  if (check != pellix::bindings::InterfaceCheck::kOk) {
    const auto text = pellix::bindings::interface_check_text(check);
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    return 3;
  }
  std::printf("started\n");
  return 0;
}
