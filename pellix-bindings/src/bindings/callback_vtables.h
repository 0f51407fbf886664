#pragma once

// The callback tables of the UI side, one per interface, built on first use and never freed.

#include "pellix_ffi.h"

namespace pellix::bindings {

const ForeignAudioCodecVTable* vtable_of_ForeignAudioCodec();
const ForeignVideoCodecVTable* vtable_of_ForeignVideoCodec();
const ForeignTextRecognizerVTable* vtable_of_ForeignTextRecognizer();
const ForeignTranslatorVTable* vtable_of_ForeignTranslator();
const ForeignManualDocumentProviderVTable* vtable_of_ForeignManualDocumentProvider();
const ForeignTranscriberVTable* vtable_of_ForeignTranscriber();
const ForeignSummarizerVTable* vtable_of_ForeignSummarizer();
const ForeignApiKeyCredentialStoreVTable* vtable_of_ForeignApiKeyCredentialStore();
const ForeignGoCredentialStoreVTable* vtable_of_ForeignGoCredentialStore();
const ForeignModelImageProviderVTable* vtable_of_ForeignModelImageProvider();

}  // namespace pellix::bindings
