/* A caller written in plain C, built against the public header alone and linked with the shared
 * library, as any program outside this project would be: it checks the contract's version as the
 * header states it and makes a round trip through the engine's allocator. Exit status 0 and
 * "accepted" when the library is the one the header describes. */
#include <stdio.h>
#include <string.h>

#include "pellix_ffi.h"

int main(void) {
  const uint32_t version = engine_contract_version();
  if (version != PELLIX_FFI_CONTRACT_VERSION) {
    printf("refused: the library's contract is version %u, the header's %u\n", (unsigned)version,
           (unsigned)PELLIX_FFI_CONTRACT_VERSION);
    return 1;
  }
  static const uint8_t kBytes[] = "from C";
  EngineCallStatus status;
  memset(&status, 0, sizeof status);
  const EngineBytes view = {(int32_t)(sizeof kBytes), kBytes};
  EngineBuffer buffer = engine_buffer_from_bytes(view, &status);
  if (status.code != 0 || buffer.len != sizeof kBytes ||
      memcmp(buffer.data, kBytes, sizeof kBytes) != 0) {
    printf("refused: a buffer did not cross intact (status %d)\n", (int)status.code);
    return 2;
  }
  engine_buffer_free(buffer, &status);
  if (status.code != 0) {
    printf("refused: the buffer could not be freed (status %d)\n", (int)status.code);
    return 2;
  }
  printf("accepted\n");
  return 0;
}
