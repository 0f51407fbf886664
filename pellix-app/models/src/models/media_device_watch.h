#pragma once

// Qt Multimedia keeps a list of the machine's media devices that this application never reads: it
// lists its microphones and outputs from the sound server itself, and plays to the server's
// default output. The list Qt 6.4 keeps through GStreamer's device monitor releases each device
// that goes away once more than it holds it, so the message that announced the removal frees a
// device already freed (a "g_object_unref: assertion 'G_IS_OBJECT (object)' failed" on standard
// error at every removal once a player had run). So that monitor is left no device provider.

namespace pellix::app {

// Runs before the process makes its first Qt Multimedia object (a player, an audio output, a
// video sink or widget): the backend starts its device monitor with the first of them, and the
// monitor keeps the providers it found then. Sets GStreamer up when nothing has yet, as that first
// object would have; later calls do nothing.
void leave_media_devices_unwatched();

}  // namespace pellix::app
