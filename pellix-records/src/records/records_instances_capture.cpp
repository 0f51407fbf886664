// The one compiled copy of the codecs of some of this library's records (see PELLIX_RECORD in
// records/codec.h); records_instances_*.cpp together compile every header's, each once. The
// headers included first declare records this file's depend on, compiled in another of them.
// The file stays out of unity batches: a batch's earlier files would have included its headers.
#include "records/model_records.h"
#include "records/translation_records.h"

// The codecs of these headers' records are compiled here.
#undef PELLIX_RECORD_CODEC_KIND
#define PELLIX_RECORD_CODEC_KIND
#include "records/capture_records.h"
#include "records/inference_records.h"
#include "records/provenance_records.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/transcription_records.h"
