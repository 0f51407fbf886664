#pragma once

#include "records/capture_records.h"

// Checks and defaults of screen capture values.
namespace pellix::capture {

// Every rectangle the engine accepts (screen targets, capture areas, recognized text blocks)
// has a finite origin and a finite, positive size; origins may be negative.
bool valid(const records::ScreenRect& rect);

// The analysis settings of a capture item created without explicit ones: translate into
// Japanese and summarize the current frame with the "general" template, both on the device.
records::ScreenSettings default_screen_settings();

// The translation selection a stored ScreenSettings takes when it names none.
inline records::InferenceSelection translation_selection_default() {
  return records::default_translation_selection();
}

}  // namespace pellix::capture
