// A read of leased media is stopped through its control: a cancel stops the input the read
// registered, not only the flag it checks (platform/media's stoppable input test shows a stopped
// input ending a decode that waits inside its file), and refuses every later registration.

#include <gtest/gtest.h>

#include "models/waveform.h"
#include "platform/media/stoppable_input.h"

namespace pellix::app {
namespace {

using platform::media::StoppableInput;

TEST(ReadControl, ACancelStopsTheRegisteredInputAndRefusesEveryLaterOne) {
  ReadControl control;
  auto first = StoppableInput::create();
  ASSERT_TRUE(first);
  ASSERT_TRUE(control.attach(*first));
  control.cancel();
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_TRUE((*first)->stopped());
  // Twice changes nothing; a clear keeps the cancel; a later input is refused and left alone.
  control.cancel();
  control.clear();
  EXPECT_TRUE(control.is_cancelled());
  auto late = StoppableInput::create();
  ASSERT_TRUE(late);
  EXPECT_FALSE(control.attach(*late));
  EXPECT_FALSE((*late)->stopped());
  // A cleared control of a read that ended lets its input go without stopping it.
  ReadControl other;
  auto kept = StoppableInput::create();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(other.attach(*kept));
  other.clear();
  other.cancel();
  EXPECT_FALSE((*kept)->stopped());
}

}  // namespace
}  // namespace pellix::app
