#pragma once

// Unit enumerations of analysis plans, model runtimes, inference and provider usage, and the
// model ids of the two built-in HTTP catalogues. InputBinding and UsageScope carry data and are
// tagged records, declared with the provenance and inference records.

#include <cstdint>

#include "records/enum_traits.h"

namespace pellix::records {

// The kind of artifact a planned job consumes or produces. Where a table column holds a contract
// it holds the JSON text (the name in double quotes), not the bare name.
enum class ArtifactContract : std::uint8_t {
  image,
  text_document,
  input_bundle,
  audio,
  ocr_document,
  transcript,
  ocr_history,
  plain_translation,
  aligned_translation,
  summary,
  cumulative_summary,
};
PELLIX_ENUM(ArtifactContract, "image", "text_document", "input_bundle", "audio", "ocr_document",
            "transcript", "ocr_history", "plain_translation", "aligned_translation", "summary",
            "cumulative_summary")

// The runtime a model is bound to.
enum class RuntimeBindingId : std::uint8_t {
  foundation_models,
  vision,
  speech,
  translation,
  codex,
  registered_text,
};
PELLIX_ENUM(RuntimeBindingId, "foundation_models", "vision", "speech", "translation", "codex",
            "registered_text")

// How a model is identified.
enum class ModelIdentity : std::uint8_t { named, system_managed };
PELLIX_ENUM(ModelIdentity, "named", "system_managed")

// Where a model list comes from.
enum class CataloguePolicy : std::uint8_t { runtime, declared };
PELLIX_ENUM(CataloguePolicy, "runtime", "declared")

// Whether a model has a capability.
enum class Support : std::uint8_t { supported, unsupported, unknown };
PELLIX_ENUM(Support, "supported", "unsupported", "unknown")

enum class InferenceSpeed : std::uint8_t { standard, fast };
PELLIX_ENUM(InferenceSpeed, "standard", "fast")

// The HTTP wire protocol of a built-in catalogue model; only ever read.
enum class Protocol : std::uint8_t { chat, messages, responses };
PELLIX_ENUM(Protocol, "chat", "messages", "responses")

// Provider usage reports only go out to the UI layer and are never read back.

// The state of one usage window.
enum class UsageStatus : std::uint8_t { unknown, allowed, warning, rejected };
PELLIX_ENUM(UsageStatus, "unknown", "allowed", "warning", "rejected")

// Whether usage figures of a provider exist.
enum class UsageAvailability : std::uint8_t {
  not_applicable,
  unsupported,
  not_fetched,
  available,
  stale,
};
PELLIX_ENUM(UsageAvailability, "not_applicable", "unsupported", "not_fetched", "available", "stale")

// Model ids of the built-in catalogues; a catalogue entry with any other id is refused. The
// enumerators are the id split at its punctuation with each word capitalised; an underscore keeps
// adjacent numbers apart ("glm-5.3" is Glm5_3, "zai-org/GLM-5.3" is ZaiOrgGLM5_3).

// The OpenCode Go catalogue.
enum class GoModel : std::uint8_t {
  MinimaxM3,
  MinimaxM2_7,
  MinimaxM2_5,
  KimiK3,
  KimiK2_7Code,
  KimiK2_6,
  Longcat2_0,
  KimiK2_5,
  Glm5_2,
  Glm5_3Flash,
  Glm5_3,
  Glm5_1,
  Glm5,
  DeepseekV4Pro,
  DeepseekV4Flash,
  DeepseekFlash,
  DeepseekV4_1Flash,
  DeepseekV4FlashVisionExp,
  Qwen3_7Max,
  Qwen3_8Max,
  Qwen3_8Flash,
  Qwen3_7Plus,
  Qwen3_6Plus,
  Qwen3_5Plus,
  MimoV2Pro,
  MimoV2Omni,
  MimoV2_5Pro,
  MimoV2_5,
  Hy4Preview,
  Hy3,
  Hy3Preview,
  Gpt5_6Luna,
  Grok4_5,
  Grok4_6,
  MuseSpark1_3Contributor,
  MuseSpark1_2Contributor,
  OmenAlpha,
};
PELLIX_ENUM(GoModel, "minimax-m3", "minimax-m2.7", "minimax-m2.5", "kimi-k3", "kimi-k2.7-code",
            "kimi-k2.6", "longcat-2.0", "kimi-k2.5", "glm-5.2", "glm-5.3-flash", "glm-5.3",
            "glm-5.1", "glm-5", "deepseek-v4-pro", "deepseek-v4-flash", "deepseek-flash",
            "deepseek-v4.1-flash", "deepseek-v4-flash-vision-exp", "qwen3.7-max", "qwen3.8-max",
            "qwen3.8-flash", "qwen3.7-plus", "qwen3.6-plus", "qwen3.5-plus", "mimo-v2-pro",
            "mimo-v2-omni", "mimo-v2.5-pro", "mimo-v2.5", "hy4-preview", "hy3", "hy3-preview",
            "gpt-5.6-luna", "grok-4.5", "grok-4.6", "muse-spark-1.3-contributor",
            "muse-spark-1.2-contributor", "omen-alpha")

// The Command Code catalogue.
enum class CommandCodeModel : std::uint8_t {
  ClaudeSonnet5,
  ClaudeSonnet4_6,
  ClaudeFable5_1,
  ClaudeFable5,
  ClaudeOpus5,
  ClaudeOpus4_8,
  ClaudeOpus4_7,
  ClaudeHaiku4_5_20251001,
  Gpt5_6Sol,
  Gpt5_6Terra,
  Gpt5_6Luna,
  Gpt5_5,
  Gpt5_4,
  Gpt5_3Codex,
  Gpt5_4Mini,
  DeepseekDeepseekV4Pro,
  DeepseekDeepseekV4Flash,
  DeepseekDeepseekV4FlashVisionExp,
  DeepseekDeepseekV4FlashFast,
  DeepseekDeepseekV4_1Flash,
  MoonshotaiKimiK3,
  MoonshotaiKimiK2_7Code,
  MoonshotaiKimiK2_7CodeHighspeed,
  MoonshotaiKimiK2_6,
  MoonshotaiKimiK2_5,
  ZAiGlm5_3Flash,
  ZaiOrgGLM5_3,
  ZaiOrgGLM5_2,
  ZaiOrgGLM5_2Fast,
  ZaiOrgGLM5_1,
  ZaiOrgGLM5,
  MiniMaxAIMiniMaxM3,
  MiniMaxAIMiniMaxM2_7,
  MiniMaxAIMiniMaxM2_5,
  XiaomiMimoV2_5Pro,
  XiaomiMimoV2_5,
  QwenQwen3_8Max0902,
  QwenQwen3_8Max,
  QwenQwen3_8_27B,
  QwenQwen3_8Flash,
  QwenQwen3_7Max,
  QwenQwen3_7Plus,
  QwenQwen3_7Flash,
  QwenQwen3_6MaxPreview,
  QwenQwen3_6Plus,
  MeituanLongCat2_0Free,
  StepfunStep3_7Flash,
  StepfunStep3_5Flash,
  TencentHy3Paid,
  TencentHy4Preview,
  GoogleGemini3_8Flash,
  GoogleGemini3_7Flash,
  GoogleGemini3_6Flash,
  GoogleGemini3_5Flash,
  GoogleGemini3_5FlashLite,
  GoogleGemini3_1FlashLite,
  SakanaFuguUltra,
  NvidiaNemotron3Ultra550bA55b,
  ThinkingmachinesInkling,
  ThinkingmachinesInklingSmall,
  PoolsideLagunaS2_1Free,
  InclusionaiLing3_0FlashSanteFree,
  MetaMuseSpark1_1,
  MetaMuseSpark1_2,
  MetaMuseSpark1_2Contributor,
  MetaMuseSpark1_3,
  MetaMuseSpark1_3Contributor,
  XaiGrok4_5,
  XaiGrok4_6,
};
PELLIX_ENUM(CommandCodeModel, "claude-sonnet-5", "claude-sonnet-4-6", "claude-fable-5-1",
            "claude-fable-5", "claude-opus-5", "claude-opus-4-8", "claude-opus-4-7",
            "claude-haiku-4-5-20251001", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5",
            "gpt-5.4", "gpt-5.3-codex", "gpt-5.4-mini", "deepseek/deepseek-v4-pro",
            "deepseek/deepseek-v4-flash", "deepseek/deepseek-v4-flash-vision-exp",
            "deepseek/deepseek-v4-flash-fast", "deepseek/deepseek-v4.1-flash", "moonshotai/Kimi-K3",
            "moonshotai/Kimi-K2.7-Code", "moonshotai/Kimi-K2.7-Code-Highspeed",
            "moonshotai/Kimi-K2.6", "moonshotai/Kimi-K2.5", "z-ai/glm-5.3-flash", "zai-org/GLM-5.3",
            "zai-org/GLM-5.2", "zai-org/GLM-5.2-Fast", "zai-org/GLM-5.1", "zai-org/GLM-5",
            "MiniMaxAI/MiniMax-M3", "MiniMaxAI/MiniMax-M2.7", "MiniMaxAI/MiniMax-M2.5",
            "xiaomi/mimo-v2.5-pro", "xiaomi/mimo-v2.5", "Qwen/Qwen3.8-Max-0902", "Qwen/Qwen3.8-Max",
            "Qwen/Qwen3.8-27B", "Qwen/Qwen3.8-Flash", "Qwen/Qwen3.7-Max", "Qwen/Qwen3.7-Plus",
            "Qwen/Qwen3.7-Flash", "Qwen/Qwen3.6-Max-Preview", "Qwen/Qwen3.6-Plus",
            "meituan/LongCat-2.0:free", "stepfun/Step-3.7-Flash", "stepfun/Step-3.5-Flash",
            "tencent/hy3-paid", "tencent/hy4-preview", "google/gemini-3.8-flash",
            "google/gemini-3.7-flash", "google/gemini-3.6-flash", "google/gemini-3.5-flash",
            "google/gemini-3.5-flash-lite", "google/gemini-3.1-flash-lite", "sakana/fugu-ultra",
            "nvidia/nemotron-3-ultra-550b-a55b", "thinkingmachines/inkling",
            "thinkingmachines/inkling-small", "poolside/laguna-s-2.1-free",
            "inclusionai/ling-3.0-flash-sante:free", "meta/muse-spark-1.1", "meta/muse-spark-1.2",
            "meta/muse-spark-1.2-contributor", "meta/muse-spark-1.3",
            "meta/muse-spark-1.3-contributor", "xai/grok-4.5", "xai/grok-4.6")

}  // namespace pellix::records
