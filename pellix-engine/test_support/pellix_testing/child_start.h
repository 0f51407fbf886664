#pragma once

// The tests' start of a child program they read, for the tests of the layers above the engine.
#include "../../src/engine/child_start_test_support.h"
