#pragma once

// The tests' read-only files, folders and mounts, for the tests of the layers above the engine.
#include "../../src/storage/write_barrier_test_support.h"
