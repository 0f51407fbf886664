// A provider's usage view on screen: its reset and update times read as distances from now in the
// window's language, stay current while it is shown (its clock wakes when a text changes, at the
// unit shown), and never wake a hidden view.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QTimer>
#include <chrono>

#include "views/provider_connections_view.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using testing::spin_until;

constexpr std::int64_t kUsageMinute = 60 * 1000;
constexpr std::int64_t kUsageHour = 60 * kUsageMinute;

records::ProviderSnapshot usage_provider(std::int64_t resets_in_ms, std::int64_t updated_ago_ms) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  records::ProviderSnapshot provider;
  provider.id = "opencode-go";
  provider.name = "OpenCode Go";
  provider.usage_availability = records::UsageAvailability::available;
  records::ProviderUsageWindow window;
  window.id = "five-hours";
  window.name = "5 hours";
  window.used_percent = 40;
  window.resets_at_ms = static_cast<std::uint64_t>(now + resets_in_ms);
  provider.usage.push_back(window);
  provider.usage_updated_at_ms = static_cast<std::uint64_t>(now - updated_ago_ms);
  return provider;
}

QString usage_label(QWidget& view, const char* name) {
  auto* label = view.findChild<QLabel*>(name);
  return label ? label->text() : QStringLiteral("<none>");
}

TEST(ProviderUsageView, ResetAndUpdateTimesReadAsDistancesFromNowInTheWindowsLanguage) {
  testing::application();
  struct Case {
    DisplayLanguage language;
    const char* resets;
    const char* updated;
  };
  const Case kCases[] = {
      {DisplayLanguage::english, "Resets in 3 hours", "Updated 2 minutes ago"},
      {DisplayLanguage::japanese, "リセット 3 時間後", "更新 2 分前"},
  };
  for (const Case& c : kCases) {
    ProviderUsageView view(c.language);
    view.show();
    // Half an hour and half a minute from the next change: a slow machine cannot cross either.
    view.show_usage(
        usage_provider(3 * kUsageHour + 30 * kUsageMinute, 2 * kUsageMinute + 30 * 1000));
    EXPECT_EQ(usage_label(view, "providerUsageResets"), QString::fromUtf8(c.resets));
    EXPECT_EQ(usage_label(view, "providerUsageUpdated"), QString::fromUtf8(c.updated));
    // The clock is set for the nearer change, the update's minute, and no sooner. Qt may move a
    // coarse timer's timeout by up to 5% of its interval, later as well as sooner.
    auto* clock = view.findChild<QTimer*>("providerUsageClock");
    ASSERT_TRUE(clock);
    EXPECT_TRUE(clock->isActive());
    EXPECT_LE(clock->remainingTime(), 30 * 1000 * 105 / 100 + 1);
    EXPECT_GT(clock->remainingTime(), 10 * 1000);
  }
}

TEST(ProviderUsageView, ATimeStaysCurrentWhileShownAndAHiddenViewNeverWakes) {
  testing::application();
  ProviderUsageView view(DisplayLanguage::english);
  view.show();
  view.show_usage(usage_provider(3 * kUsageHour, 400));
  EXPECT_EQ(usage_label(view, "providerUsageUpdated"), "Updated now");
  // Once a whole second has passed the clock has changed the text by itself.
  EXPECT_TRUE(spin_until([&] {
    const QString updated = usage_label(view, "providerUsageUpdated");
    return updated.contains(" second") && updated.endsWith(" ago");
  })) << usage_label(view, "providerUsageUpdated").toStdString();
  auto* clock = view.findChild<QTimer*>("providerUsageClock");
  ASSERT_TRUE(clock);
  EXPECT_TRUE(clock->isActive());
  view.hide();
  EXPECT_FALSE(clock->isActive());
  // A new snapshot while hidden sets no clock either; shown again, the view reads afresh.
  view.show_usage(usage_provider(3 * kUsageHour, 5 * kUsageMinute));
  EXPECT_FALSE(clock->isActive());
  view.show();
  EXPECT_TRUE(clock->isActive());
  EXPECT_EQ(usage_label(view, "providerUsageUpdated"), "Updated 5 minutes ago");
}

// An agent's reset time that its seconds cannot hold in milliseconds arrives saturated, past
// what a signed time holds: it is still a moment far ahead, never one behind or "now".
TEST(ProviderUsageView, AResetTimeBeyondTheSignedRangeReadsAsFarAhead) {
  testing::application();
  const std::uint64_t kFarResets[] = {std::uint64_t{1} << 63, ~std::uint64_t{0}};
  for (const std::uint64_t resets : kFarResets) {
    SCOPED_TRACE(resets);
    ProviderUsageView view(DisplayLanguage::english);
    view.show();
    records::ProviderSnapshot provider = usage_provider(3 * kUsageHour, 2 * kUsageMinute);
    provider.usage.front().resets_at_ms = resets;
    view.show_usage(provider);
    const QString text = usage_label(view, "providerUsageResets");
    EXPECT_TRUE(text.startsWith("Resets in ") && text.endsWith(" days")) << text.toStdString();
  }
}

// OpenCode Go's windows carry the service's English keys in their names; the window's language
// names them, while another provider's names stay as the provider gave them.
TEST(ProviderUsageView, OpenCodeGoWindowsAreNamedInTheWindowsLanguage) {
  testing::application();
  struct Case {
    DisplayLanguage language;
    std::vector<const char*> titles;
  };
  const Case kCases[] = {
      {DisplayLanguage::english,
       {"OpenCode Go · rolling", "OpenCode Go · weekly", "OpenCode Go · monthly",
        "codex · primary"}},
      {DisplayLanguage::japanese,
       {"OpenCode Go · ローリング", "OpenCode Go · 週間", "OpenCode Go · 月間", "codex · primary"}},
  };
  for (const Case& c : kCases) {
    records::ProviderSnapshot provider = usage_provider(3 * kUsageHour, 2 * kUsageMinute);
    provider.usage.clear();
    for (const char* key : {"rolling", "weekly", "monthly"}) {
      records::ProviderUsageWindow window;
      window.id = key;
      window.name = std::string("OpenCode Go · ") + key;
      window.used_percent = 10;
      provider.usage.push_back(window);
    }
    // A window the engine did not name from the service's keys keeps its name as given.
    records::ProviderUsageWindow foreign;
    foreign.id = "codex.primary";
    foreign.name = "codex · primary";
    provider.usage.push_back(foreign);
    ProviderUsageView view(c.language);
    view.show();
    view.show_usage(provider);
    std::vector<std::string> shown;
    for (auto* label : view.findChildren<QLabel*>("providerUsageWindow")) {
      shown.push_back(label->text().toStdString());
    }
    std::vector<std::string> expected(c.titles.begin(), c.titles.end());
    EXPECT_EQ(shown, expected);
  }
}

}  // namespace
}  // namespace pellix::app
