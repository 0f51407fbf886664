#pragma once

// The two AI pages of the settings window: how new material is recognized and translated, and
// how it is summarized, each for recordings (the analysis defaults kept by the engine) and for
// screen captures (the screen settings). Every change is written at the moment it is made.

#include <QWidget>
#include <functional>

#include "app/string_tables.h"
#include "models/app_model.h"

namespace pellix::app {

// `open_styles` shows the translation style manager in the page's place.
QWidget* make_recognition_settings_page(AppModel& app, DisplayLanguage language,
                                        std::function<void()> open_styles);
// `open_prompts` shows the prompt template manager in the page's place; none leaves the button
// out.
QWidget* make_summary_settings_page(AppModel& app, DisplayLanguage language,
                                    std::function<void()> open_prompts);

}  // namespace pellix::app
