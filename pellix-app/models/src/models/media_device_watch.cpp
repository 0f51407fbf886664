#include "models/media_device_watch.h"

#include <gst/gst.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace pellix::app {

void leave_media_devices_unwatched() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Qt Multimedia plays through GStreamer unless another backend is named.
    const char* backend = std::getenv("QT_MEDIA_BACKEND");
    if (backend != nullptr && *backend != '\0' && std::string_view(backend) != "gstreamer") return;
    if (!gst_init_check(nullptr, nullptr, nullptr)) return;
    // A device monitor starts only the providers ranked above none.
    GList* providers = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    for (GList* item = providers; item != nullptr; item = item->next) {
      gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(item->data), GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(providers);
  });
}

}  // namespace pellix::app
