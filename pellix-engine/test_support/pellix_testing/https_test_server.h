#pragma once

// The HTTP tests' HTTPS server for the tests of the layers above the engine, which reach the
// engine's test support through this folder alone rather than through the engine's sources.
#include "../../src/inference/https_server_test_support.h"
