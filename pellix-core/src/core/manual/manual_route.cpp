/*
 * Decides whether a model can take a manual summary or translation, and builds the flow id that
 * names the route. Text support is a requirement, while image support only chooses between the
 * visual and the text flow.
 */
#include "core/manual/manual_route.h"

#include "core/models/model_runtime_info.h"

namespace pellix::manual {

std::expected<ManualRoute, core::AnalysisError> route(const records::ModelRuntimeInfo& model,
                                                      records::AIKind operation,
                                                      records::ArtifactContract output,
                                                      bool visual_documents) {
  using records::AIKind;
  using records::ArtifactContract;
  const bool summary = operation == AIKind::summary && output == ArtifactContract::summary;
  const bool translation =
      operation == AIKind::translation && output == ArtifactContract::plain_translation;
  // supports() checks the modality of the input contract and the exact signature.
  if ((!summary && !translation) ||
      !models::supports(model, operation, ArtifactContract::text_document, output)) {
    return std::unexpected(
        core::AnalysisError::unavailable(std::string(kModelCapabilityNotSupported)));
  }
  // Missing image support is no error: a summary with images then takes "manual.summary.text.v1".
  const bool visual =
      visual_documents && models::supports(model, operation, ArtifactContract::image, output);
  std::string flow_id = "manual.";
  // Exactly one of the two flags is true past the check above, so testing summary is enough.
  flow_id += summary ? "summary" : "translation";
  flow_id += visual ? ".visual" : ".text";
  flow_id += ".v1";
  return ManualRoute{std::move(flow_id), visual};
}

}  // namespace pellix::manual
