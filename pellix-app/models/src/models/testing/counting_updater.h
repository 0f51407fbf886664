#pragma once

// An updater that only counts its starts and may refuse to start.

#include <QByteArray>
#include <QString>

#include "models/update_controller.h"

namespace pellix::app::testing {

class CountingFramework : public UpdaterFramework {
 public:
  CountingFramework(int* starts, bool starts_ok) : starts_(starts), ok_(starts_ok) {}
  bool start() override {
    ++*starts_;
    return ok_;
  }
  void check_for_updates() override {}

 private:
  int* starts_;
  bool ok_;
};

// Base64 of `bytes` zero bytes.
inline QString key_of(int bytes) { return QString::fromLatin1(QByteArray(bytes, '\0').toBase64()); }

inline constexpr char kTestFeed[] = "https://updates.example.com/dev/feed.json";

}  // namespace pellix::app::testing
