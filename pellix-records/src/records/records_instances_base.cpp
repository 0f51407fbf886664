// The one compiled copy of the codecs of some of this library's records (see PELLIX_RECORD in
// records/codec.h); records_instances_*.cpp together compile every header's, each once.
// The file stays out of unity batches: a batch's earlier files would have included its headers.
// The codecs of these headers' records are compiled here.
#undef PELLIX_RECORD_CODEC_KIND
#define PELLIX_RECORD_CODEC_KIND
#include "records/activity_records.h"
#include "records/capture_page_records.h"
#include "records/model_records.h"
#include "records/recording_records.h"
#include "records/translation_records.h"
