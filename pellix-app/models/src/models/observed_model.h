#pragma once

// The base of every model a view observes: one `changed` signal, emitted only when an assigned
// value really differs from the one held.

#include <utility>

#include <QObject>

namespace pellix::app {

class ObservedModel : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void changed();

 protected:
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
  }
};

}  // namespace pellix::app
