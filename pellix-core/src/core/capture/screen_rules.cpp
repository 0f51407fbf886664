/*
 * Decides whether a rectangle is usable and builds the default settings of a capture item.
 */
#include "core/capture/screen_rules.h"

#include <cmath>

namespace pellix::capture {

// The finiteness tests are needed beside the size tests because an infinite width would pass ">
// 0".
bool valid(const records::ScreenRect& rect) {
  // NaN compares false, so "> 0" also refuses a NaN size.
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
         std::isfinite(rect.height) && rect.width > 0 && rect.height > 0;
}

// Translation and summary take separate inference selections, as they run on different models.
records::ScreenSettings default_screen_settings() {
  return records::ScreenSettings{
      .translation_options = records::default_translation_options(),
      .include_source_text = true,
      .target_language = records::RecognitionLanguage::Japanese,
      .translate = true,
      .summarize = true,
      .summary_scope = records::SummaryScope::current,
      .template_id = "general",
      .translation_inference = translation_selection_default(),
      .summary_inference = records::default_inference_selection(),
  };
}

}  // namespace pellix::capture
