#pragma once

// Awaiting a QFuture hands back a copy of its result, and the future keeps the original until it
// goes: a listing of a large library would be held twice and copied once more on the GUI thread.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>

namespace pellix::app {

// The one result of `future`, moved out of it once it has finished.
template <class T>
QCoro::Task<T> taken_result(QFuture<T> future) {
  co_await QFuture<void>(future);
  co_return future.takeResult();
}

}  // namespace pellix::app
