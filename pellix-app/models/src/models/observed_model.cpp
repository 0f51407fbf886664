#include "models/observed_model.h"

// The signal of ObservedModel is generated from its header; this file makes the build see it.

#include "moc_observed_model.cpp"
