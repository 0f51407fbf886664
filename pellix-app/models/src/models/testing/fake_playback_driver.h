#pragma once

// A player that plays nothing: it records what the playback model asks of it and keeps every
// load's event handler, so a test can report position, failure and end as a player would, also
// for a player already replaced.

#include <functional>
#include <vector>

#include <QUrl>

#include "models/playback_model.h"

namespace pellix::app::testing {

class FakePlaybackDriver : public PlaybackDriving {
 public:
  struct Load {
    QUrl file;
    std::function<void(PlaybackEvent)> on_event;
  };

  void load(const QUrl& file, std::function<void(PlaybackEvent)> on_event) override {
    loads.push_back({file, std::move(on_event)});
    playing = false;
  }
  void stop() override {
    ++stops;
    playing = false;
  }
  void play() override {
    playing = true;
    ++plays;
  }
  void pause() override { playing = false; }
  void seek(double seconds) override { seeks.push_back(seconds); }

  // Reports `event` through the handler of load `index` (the latest by default).
  void report(PlaybackEvent event, int index = -1) {
    loads.at(index < 0 ? loads.size() - 1 : static_cast<std::size_t>(index)).on_event(event);
  }

  std::vector<Load> loads;
  std::vector<double> seeks;
  int stops = 0;
  int plays = 0;
  bool playing = false;
};

}  // namespace pellix::app::testing
