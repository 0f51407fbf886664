/*
 * Keeps the model catalogues of two services as JSON text in the program and answers from them
 * whether a selection can be used, how a model is listed and described, and what a request to it
 * needs. The two namespaces at the end are thin: each passes its parsed catalogue and its Service
 * record to shared templates that work on either entry type. A text is parsed on the first use of
 * its catalogue and then stays unchanged, so entries are handed out as plain pointers. An id
 * without an entry still gets a listing and a description, but resolve() refuses it.
 */
#include "inference/model_catalogues.h"

#include <cstdlib>
#include <string>

#include "core/inference/inference_selection.h"
#include "core/models/model_runtime_info.h"
#include "core/providers/provider_ids.h"
#include "records/codec.h"

namespace pellix::inference {
namespace {

// The documents as the services were observed; only "models" is read.
// clang-format off
constexpr std::string_view kGoCatalogueText = R"json({
  "version": 1,
  "observed": "2026-09-10",
  "models": [
    {"id": "minimax-m3", "name": "MiniMax-M3", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "minimax-m2.7", "name": "MiniMax-M2.7", "protocol": "messages", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "minimax-m2.5", "name": "MiniMax-M2.5", "protocol": "messages", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "kimi-k3", "name": "Kimi K3", "protocol": "chat", "image": true, "structured": true, "efforts": ["max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "kimi-k2.7-code", "name": "Kimi K2.7 Code", "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "kimi-k2.6", "name": "Kimi K2.6", "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "longcat-2.0", "name": "LongCat-2.0", "protocol": "chat", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "kimi-k2.5", "name": "Kimi K2.5", "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "glm-5.2", "name": "GLM-5.2", "protocol": "chat", "image": false, "structured": true, "efforts": ["high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "glm-5.3-flash", "name": "GLM-5.3-Flash", "protocol": "chat", "image": true, "structured": true, "efforts": ["low", "high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "glm-5.3", "name": "GLM-5.3", "protocol": "chat", "image": false, "structured": true, "efforts": ["low", "high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "glm-5.1", "name": "GLM-5.1", "protocol": "chat", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "glm-5", "name": "GLM-5", "protocol": "chat", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek-v4-pro", "name": "DeepSeek V4 Pro (New)", "protocol": "chat", "image": false, "structured": true, "efforts": ["high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek-v4-flash", "name": "DeepSeek V4 Flash", "protocol": "chat", "image": false, "structured": true, "efforts": ["low", "high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek-flash", "name": "DeepSeek Flash", "protocol": "chat", "image": true, "structured": true, "efforts": ["low", "high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek-v4.1-flash", "name": "DeepSeek V4.1 Flash", "protocol": "chat", "image": true, "structured": true, "efforts": ["low", "high", "max"], "default_effort": "high", "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek-v4-flash-vision-exp", "name": "DeepSeek V4 Flash Vision Exp", "protocol": "chat", "image": true, "structured": true, "efforts": ["low", "high", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.7-max", "name": "Qwen3.7 Max", "protocol": "messages", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.8-max", "name": "Qwen3.8 Max", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.8-flash", "name": "Qwen3.8 Flash", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.7-plus", "name": "Qwen3.7 Plus", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.6-plus", "name": "Qwen3.6 Plus", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "qwen3.5-plus", "name": "Qwen3.5 Plus", "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "mimo-v2-pro", "name": "MiMo V2 Pro", "protocol": "chat", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "mimo-v2-omni", "name": "MiMo V2 Omni", "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "mimo-v2.5-pro", "name": "MiMo V2.5 Pro", "protocol": "chat", "image": false, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "mimo-v2.5", "name": "MiMo V2.5", "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "hy4-preview", "name": "Hy4 preview", "protocol": "chat", "image": false, "structured": true, "efforts": ["none", "high"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "hy3", "name": "Hy3", "protocol": "chat", "image": false, "structured": true, "efforts": ["none", "low", "high"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "hy3-preview", "name": "hy3-preview", "protocol": null, "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.6-luna", "name": "GPT-5.6 Luna", "protocol": "responses", "image": true, "structured": true, "efforts": ["none", "low", "medium", "high", "xhigh", "max"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "grok-4.5", "name": "Grok 4.5", "protocol": "responses", "image": true, "structured": true, "efforts": ["low", "medium", "high"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "grok-4.6", "name": "Grok 4.6", "protocol": "responses", "image": true, "structured": true, "efforts": ["low", "medium", "high", "xhigh"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "muse-spark-1.3-contributor", "name": "Muse Spark 1.3 Contributor", "protocol": "responses", "image": true, "structured": true, "efforts": ["minimal", "low", "medium", "high", "xhigh"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "muse-spark-1.2-contributor", "name": "Muse Spark 1.2 Contributor", "protocol": "responses", "image": true, "structured": true, "efforts": ["minimal", "low", "medium", "high", "xhigh"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "omen-alpha", "name": "Omen Alpha", "protocol": "chat", "image": true, "structured": true, "efforts": ["low", "high"], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000}
  ]
})json";

// Every effort list here is empty, so a selection that names an effort is refused for each of
// these models. The keys completion_token_limit and automatic_tool_choice are not used by the
// functions below, so nothing they build shows them. Ids are matched exactly, with the part before
// the slash and the upper-case letters. An edit that makes the text unreadable for the record type
// ends the process at the first use of this catalogue, not at build time.
constexpr std::string_view kCommandCodeCatalogueText = R"json({
  "verified_on": "2026-09-17",
  "models": [
    {"id": "claude-sonnet-5", "name": "Claude Sonnet 5", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-sonnet-4-6", "name": "Claude Sonnet 4.6", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-fable-5-1", "name": "Claude Fable 5.1", "completion_token_limit": false, "automatic_tool_choice": true, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-fable-5", "name": "Claude Fable 5", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-opus-5", "name": "Claude Opus 5", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-opus-4-8", "name": "Claude Opus 4.8", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-opus-4-7", "name": "Claude Opus 4.7", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "claude-haiku-4-5-20251001", "name": "Claude Haiku 4.5", "completion_token_limit": false, "protocol": "messages", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.6-sol", "name": "GPT-5.6 Sol", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.6-terra", "name": "GPT-5.6 Terra", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.6-luna", "name": "GPT-5.6 Luna", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.5", "name": "GPT-5.5", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.4", "name": "GPT-5.4", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.3-codex", "name": "GPT-5.3 Codex", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "gpt-5.4-mini", "name": "GPT-5.4 Mini", "completion_token_limit": true, "protocol": "chat", "image": true, "structured": true, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek/deepseek-v4-pro", "name": "DeepSeek V4 Pro (latest)", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek/deepseek-v4-flash", "name": "DeepSeek V4 Flash (latest)", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek/deepseek-v4-flash-vision-exp", "name": "DeepSeek V4 Flash Vision (exp)", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek/deepseek-v4-flash-fast", "name": "DeepSeek V4 Flash Fast", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "deepseek/deepseek-v4.1-flash", "name": "DeepSeek V4.1 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "moonshotai/Kimi-K3", "name": "Kimi K3", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "moonshotai/Kimi-K2.7-Code", "name": "Kimi K2.7 Code", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "moonshotai/Kimi-K2.7-Code-Highspeed", "name": "Kimi K2.7 Code HighSpeed", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "moonshotai/Kimi-K2.6", "name": "Kimi K2.6", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "moonshotai/Kimi-K2.5", "name": "Kimi K2.5", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "z-ai/glm-5.3-flash", "name": "GLM-5.3 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "zai-org/GLM-5.3", "name": "GLM-5.3", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "zai-org/GLM-5.2", "name": "GLM-5.2", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "zai-org/GLM-5.2-Fast", "name": "GLM-5.2 Fast", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "zai-org/GLM-5.1", "name": "GLM-5.1", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "zai-org/GLM-5", "name": "GLM-5", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "MiniMaxAI/MiniMax-M3", "name": "MiniMax M3", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "MiniMaxAI/MiniMax-M2.7", "name": "MiniMax M2.7", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "MiniMaxAI/MiniMax-M2.5", "name": "MiniMax M2.5", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "xiaomi/mimo-v2.5-pro", "name": "MiMo V2.5 Pro", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "xiaomi/mimo-v2.5", "name": "MiMo V2.5", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.8-Max-0902", "name": "Qwen 3.8 Max 0902", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.8-Max", "name": "Qwen 3.8 Max", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.8-27B", "name": "Qwen 3.8 27B", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.8-Flash", "name": "Qwen 3.8 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.7-Max", "name": "Qwen 3.7 Max", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.7-Plus", "name": "Qwen 3.7 Plus", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.7-Flash", "name": "Qwen 3.7 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.6-Max-Preview", "name": "Qwen 3.6 Max Preview", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "Qwen/Qwen3.6-Plus", "name": "Qwen 3.6 Plus", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meituan/LongCat-2.0:free", "name": "LongCat 2.0", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "stepfun/Step-3.7-Flash", "name": "Step 3.7 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "stepfun/Step-3.5-Flash", "name": "Step 3.5 Flash", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "tencent/hy3-paid", "name": "Tencent Hy3", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "tencent/hy4-preview", "name": "Tencent Hy4 Preview", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.8-flash", "name": "Gemini 3.8 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.7-flash", "name": "Gemini 3.7 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.6-flash", "name": "Gemini 3.6 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.5-flash", "name": "Gemini 3.5 Flash", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.5-flash-lite", "name": "Gemini 3.5 Flash Lite", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "google/gemini-3.1-flash-lite", "name": "Gemini 3.1 Flash Lite", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "sakana/fugu-ultra", "name": "Fugu Ultra", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "nvidia/nemotron-3-ultra-550b-a55b", "name": "Nemotron 3 Ultra", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "thinkingmachines/inkling", "name": "Inkling", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "thinkingmachines/inkling-small", "name": "Inkling Small", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "poolside/laguna-s-2.1-free", "name": "Laguna S 2.1", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "inclusionai/ling-3.0-flash-sante:free", "name": "Ling 3.0 Flash Sante", "completion_token_limit": false, "protocol": "chat", "image": false, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meta/muse-spark-1.1", "name": "Muse Spark 1.1", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meta/muse-spark-1.2", "name": "Muse Spark 1.2", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meta/muse-spark-1.2-contributor", "name": "Muse Spark 1.2 Contributor", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meta/muse-spark-1.3", "name": "Muse Spark 1.3", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "meta/muse-spark-1.3-contributor", "name": "Muse Spark 1.3 Contributor", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "xai/grok-4.5", "name": "Grok 4.5", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000},
    {"id": "xai/grok-4.6", "name": "Grok 4.6", "completion_token_limit": false, "protocol": "chat", "image": true, "structured": false, "efforts": [], "max_output_tokens": 16384, "max_image_base64_bytes": 5242880, "max_image_dimension": 2000}
  ]
})json";
// clang-format on

constexpr std::string_view kTransportUnverified = "provider_model_transport_unverified";
// Given when the model is known and usable but its entry does not list the chosen effort. The
// reason above it belongs to describe(), for a model without an entry or without a protocol.
constexpr std::string_view kEffortUnavailable = "provider_effort_unavailable";

using records::Support;

// What tells the two services' descriptions apart.
struct Service {
  // Has to equal the provider of a selection for resolve() to accept it; it is also the group
  // under which describe() files the model.
  std::string_view provider;
  // The id whose declared description describe() starts from. It does not reach the result, as id
  // and name are overwritten.
  std::string_view placeholder;
  // Copied into each description as it stands, also for models that are not supported.
  std::string_view runtime_version;
  // Starting levels of the capabilities the catalogue entry may raise.
  Support structured_generation;
  // Optional because "do not touch" has to differ from every level, Support::unknown included.
  std::optional<Support> streaming_text;  // none keeps the starting description's level
  // Raised to supported as soon as an entry lists at least one effort.
  Support reasoning_control;
  // The provider's default model, if it has one.
  std::string_view default_model;
};

// This service starts from "unsupported", so what an entry does not state is taken as missing:
// "hy3-preview", with structured false and no efforts, ends with both levels unsupported. The last
// value must match a catalogue id letter for letter, because list_entry() compares the two; if the
// entry were renamed alone, no model would be marked as default.
constexpr Service kGo{providers::kOpencodeGoProvider, "opencode-go.unknown",
                      opencode_go::kRuntimeVersion,  Support::unsupported,
                      Support::supported,            Support::unsupported,
                      "glm-5.3-flash"};
// This service starts from "unknown", so a model whose entry says structured false is described as
// not known to support it, not as unable. Streaming keeps the level of the starting description.
// The empty last value means that no model is marked as default.
constexpr Service kCommandCode{providers::kCommandCodeProvider,
                               "command-code.unknown",
                               command_code::kRuntimeVersion,
                               Support::unknown,
                               std::nullopt,
                               Support::unknown,
                               {}};

// A build defect, not a run-time condition: the texts above always parse.
template <class Catalogue>
Catalogue parse_or_abort(std::string_view text) {
  // Reads the text straight into the record type, so a value that type cannot hold fails here as
  // well as broken JSON.
  auto parsed = records::read_json<Catalogue>(text);
  // Unlike an assert, this also stops a release build. Going on would leave the callers, which
  // return a plain reference to the catalogue, with nothing to refer to.
  if (!parsed) std::abort();
  // Moves the catalogue out of the local result, so its list of models is not copied.
  return std::move(*parsed);
}

// Walks the list in order, so of two entries with one id the first would win. The pointer leads
// into the vector passed in and is good only while that vector lives unchanged, which holds for
// the catalogues kept below.
template <class Entry>
const Entry* find_entry(const std::vector<Entry>& models, std::string_view id) {
  for (const auto& entry : models) {
    // An exact comparison: "kimi-k3" does not find "moonshotai/Kimi-K3".
    if (records::to_name(entry.id) == id) return &entry;
  }
  // Not an error at this point: resolve() turns null into a failure, while list_entry(),
  // describe() and limits_of() each have an answer for it.
  return nullptr;
}

// The checks run from the general to the particular, and the first that fails names the error. A
// fast selection of an unknown model, for example, reports the service tier and not the model. On
// success the result is the catalogue's own entry, whose protocol is then known to be set.
template <class Entry>
std::expected<const Entry*, core::AnalysisError> resolve(const Service& service,
                                                         const std::vector<Entry>& models,
                                                         const records::InferenceSelection& s) {
  // Comes before all other checks, so a malformed selection is reported as such and not as a
  // missing model.
  if (auto valid = validate(s); !valid) return std::unexpected(valid.error());
  // A selection meant for another provider fails even when this catalogue has a model of the same
  // id; "gpt-5.6-luna", for one, is in both.
  if (s.provider != service.provider) {
    return std::unexpected(core::AnalysisError::model_unavailable());
  }
  // Refused for the service as a whole, before the model is looked up: no entry can allow it.
  if (s.speed == records::InferenceSpeed::fast) {
    return std::unexpected(core::AnalysisError::service_tier_unavailable());
  }
  // The model is dereferenced without a test of its own, so a selection has to name one to get
  // this far.
  const Entry* entry = find_entry(models, *s.model);
  // An entry without a protocol is treated like no entry, since there is no known way to send the
  // request. In the first catalogue this refuses "hy3-preview", which is nevertheless listed.
  if (entry == nullptr || !entry->protocol) {
    return std::unexpected(core::AnalysisError::model_unavailable());
  }
  // No effort is fine for every model. A given one has to be in the entry's own list: for
  // "glm-5.2", with "high" and "max", "low" is refused. A model with an empty list refuses every
  // effort.
  if (s.effort) {
    bool listed = false;
    for (const auto& effort : entry->efforts) listed = listed || effort == *s.effort;
    if (!listed) {
      return std::unexpected(core::AnalysisError::unavailable(std::string(kEffortUnavailable)));
    }
  }
  // Points into the catalogue and is not owned by the caller. It stays valid because the catalogue
  // is never changed after parsing.
  return entry;
}

// Describes a model for a list of choices. The id is passed besides the entry because the entry
// may be null; such a model gets its id as name, no efforts and text as its only input.
template <class Entry>
InferenceModel list_entry(const Service& service, const Entry* entry, std::string_view id) {
  InferenceModel model;
  model.id = std::string(id);
  model.name = entry != nullptr ? entry->name : std::string(id);
  if (entry != nullptr) {
    model.efforts = entry->efforts;
    // The entry's own default goes first, otherwise the first effort in its list is taken, so the
    // order of the list matters. "deepseek-v4.1-flash" gets "high" although its list starts with
    // "low"; "grok-4.5" names no default and gets "low".
    if (entry->default_effort) {
      model.default_effort = entry->default_effort;
    } else if (!entry->efforts.empty()) {
      // This may be the effort called "none", as for "hy4-preview". That is a real value sent on
      // as a choice, unlike a default effort that is absent because the list is empty.
      model.default_effort = entry->efforts.front();
    }
  }
  // The first test matters for a service without a default model: an empty id would otherwise
  // equal the empty default and be marked.
  model.is_default = !service.default_model.empty() && id == service.default_model;
  // Sets the optional list before the next line adds to it; text is accepted by every model.
  model.input_modalities = std::vector<std::string>{"text"};
  if (entry != nullptr && entry->image) model.input_modalities->push_back("image");
  model.supported_speeds = standard_inference_speeds();
  return model;
}

// Builds the description in layers: the declared one of the placeholder, then what holds for the
// whole service, then what the entry adds. Entries only raise levels and append signatures, so a
// model without an entry keeps the service's starting levels.
template <class Entry>
records::ModelRuntimeInfo describe(const Service& service, const Entry* entry,
                                   std::string_view id) {
  using records::AIKind;
  using records::ArtifactContract;
  // Fields not assigned below keep the values of this starting description, among them the state
  // of a supported model. Its signatures also stay, as the code below only appends to them.
  auto info = models::declared_runtime_info(service.placeholder);
  info.id = std::string(id);
  // The id serves as name until an entry is known to be usable, so an unsupported model still has
  // something to show.
  info.name = std::string(id);
  info.group = std::string(service.provider);
  info.runtime_version = std::string(service.runtime_version);
  info.binding = records::RuntimeBindingId::registered_text;
  info.catalog_version = models::kCatalogVersion;
  // A reference into info, so the levels set through it are part of what is returned, also by the
  // early return.
  auto& caps = info.capabilities;
  caps.text_input = Support::supported;
  // Set to unsupported first and raised only by an entry that accepts images. Audio and video have
  // no such step and stay unsupported for every model.
  caps.image_input = Support::unsupported;
  caps.audio_input = Support::unsupported;
  caps.video_input = Support::unsupported;
  caps.structured_generation = service.structured_generation;
  // Skipped for a service without a level of its own, which leaves the one from the starting
  // description.
  if (service.streaming_text) caps.streaming_text = *service.streaming_text;
  caps.reasoning_control = service.reasoning_control;
  // Stops before any signature is added. The reason is the same for an id the catalogue does not
  // have and for an entry whose protocol is null, so the two cannot be told apart from the result.
  if (entry == nullptr || !entry->protocol) {
    info.state = records::AvailabilityState::unsupported;
    info.reason = std::string(kTransportUnverified);
    return info;
  }
  // Replaces the id with the catalogue's name, from here on only for usable models: "kimi-k3"
  // becomes "Kimi K3".
  info.name = entry->name;
  // Listed efforts are the only evidence used. "glm-5.2" becomes supported, "kimi-k2.6" stays at
  // its service's unsupported, and the models of the second service stay unknown, as none of them
  // lists an effort.
  if (!entry->efforts.empty()) caps.reasoning_control = Support::supported;
  // The aligned translation of a recognised document is offered only with structured output.
  // "deepseek/deepseek-v4-pro" has neither structured output nor images, so it gains no signature
  // here at all.
  if (entry->structured) {
    caps.structured_generation = Support::supported;
    info.signatures.push_back(
        {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::aligned_translation});
  }
  // Independent of structured output. "moonshotai/Kimi-K3" takes images without it and gains just
  // the two signatures of this block, while "gpt-5.5" of the same service gains all three. A
  // translation straight from an image is plain, not aligned.
  if (entry->image) {
    caps.image_input = Support::supported;
    info.signatures.push_back(
        {AIKind::translation, ArtifactContract::image, ArtifactContract::plain_translation});
    info.signatures.push_back({AIKind::summary, ArtifactContract::image, ArtifactContract::summary});
  }
  return info;
}

// Reports the limits of any entry, also of a model that takes no images, since every entry carries
// the numbers. A result therefore does not mean that images are accepted; only an unknown id gives
// none.
template <class Entry>
std::optional<ModelImageLimits> limits_of(const Entry* entry) {
  if (entry == nullptr) return std::nullopt;
  return ModelImageLimits{entry->max_image_base64_bytes, entry->max_image_dimension};
}

// Takes a reference because a request needs a real entry; there is no answer for an unknown model
// here. The protocol is copied as it is, so it may be empty unless the entry came from resolve(),
// which refuses such entries.
template <class Entry>
RequestModel request_model_of(const Entry& entry) {
  // The values are matched to the members by position. The last two are both plain flags, so
  // swapping them would still compile and would mix up image input with structured output.
  return RequestModel{std::string(records::to_name(entry.id)),
                      entry.max_output_tokens,
                      entry.max_image_base64_bytes,
                      entry.max_image_dimension,
                      entry.protocol,
                      entry.image,
                      entry.structured};
}

// Keeps the order of the catalogue text and filters nothing: "hy3-preview" appears in the list
// although resolve() refuses it and describe() calls it unsupported.
template <class Entry>
std::vector<InferenceModel> list_all(const Service& service, const std::vector<Entry>& models) {
  std::vector<InferenceModel> out;
  out.reserve(models.size());
  for (const auto& entry : models) {
    // Passes the entry at hand, so there is no search by id for each model. The pointer is used
    // only during the call, and list_entry() copies what it needs.
    out.push_back(list_entry(service, &entry, records::to_name(entry.id)));
  }
  return out;
}

// Turns the name into an enumeration value without looking at a catalogue. An id may therefore be
// a known value and still have to be looked up to learn what the model can do.
template <class E>
std::optional<E> enum_of(std::string_view id) {
  // Only a place for the conversion to write to; it is returned solely after a success, so its
  // starting value never passes for a real model.
  E value{};
  if (records::try_from_name(id, value)) return value;
  return std::nullopt;
}

}  // namespace

namespace opencode_go {

// The reference stays good for the rest of the program, and so do the entry pointers taken from it
// by catalogue_entry() and resolve_model().
const records::GoCatalogue& catalogue() {
  // A function-local static: concurrent first uses parse once and the rest wait for it.
  static const auto parsed = parse_or_abort<records::GoCatalogue>(kGoCatalogueText);
  return parsed;
}

// Tells only whether the id is a known name; catalogue_entry() tells whether there is an entry for
// it.
std::optional<records::GoModel> model_from_id(std::string_view id) {
  return enum_of<records::GoModel>(id);
}
// Null for an id without an entry, so callers have to test the result before they use it.
const records::GoCatalogueModel* catalogue_entry(std::string_view id) {
  return find_entry(catalogue().models, id);
}
// The gate before a request: the entry it returns has a protocol and can be passed to
// request_model() once the pointer is dereferenced.
std::expected<const records::GoCatalogueModel*, core::AnalysisError> resolve_model(
    const records::InferenceSelection& selection) {
  return resolve(kGo, catalogue().models, selection);
}
// Accepts any id. One without an entry is listed under the id itself, for instance a model that is
// newer than the catalogue text.
InferenceModel inference_model(std::string_view id) {
  return list_entry(kGo, catalogue_entry(id), id);
}
// Also answers for any id; an unknown one comes back as unsupported with a reason, not as a
// failure.
records::ModelRuntimeInfo model_runtime_info(std::string_view id) {
  return describe(kGo, catalogue_entry(id), id);
}
std::optional<ModelImageLimits> image_limits(std::string_view id) {
  return limits_of(catalogue_entry(id));
}
// Builds a new list on each call, which the caller owns and may change without touching the
// catalogue.
std::vector<InferenceModel> models() { return list_all(kGo, catalogue().models); }
RequestModel request_model(const records::GoCatalogueModel& entry) {
  return request_model_of(entry);
}

}  // namespace opencode_go

namespace command_code {

const records::CommandCodeCatalogue& catalogue() {
  // Parsed once on its own first use, apart from the other catalogue, so a broken text shows only
  // when this service is first asked about.
  static const auto parsed = parse_or_abort<records::CommandCodeCatalogue>(kCommandCodeCatalogueText);
  return parsed;
}

// Works on this service's own enumeration; an id of the other service counts only if both have it.
std::optional<records::CommandCodeModel> model_from_id(std::string_view id) {
  return enum_of<records::CommandCodeModel>(id);
}
// Needs the full id as this service writes it, such as "zai-org/GLM-5.2", where the other
// catalogue has "glm-5.2".
const records::CommandCodeCatalogueModel* catalogue_entry(std::string_view id) {
  return find_entry(catalogue().models, id);
}
// Succeeds only for selections without an effort, because no entry of this catalogue lists one.
// With an effort, an otherwise good selection ends in "provider_effort_unavailable".
std::expected<const records::CommandCodeCatalogueModel*, core::AnalysisError> resolve_model(
    const records::InferenceSelection& selection) {
  return resolve(kCommandCode, catalogue().models, selection);
}
// Never marks a model as default, and never fills in a default effort, since the service names no
// default model and its entries list no efforts.
InferenceModel inference_model(std::string_view id) {
  return list_entry(kCommandCode, catalogue_entry(id), id);
}
// Structured output stays unknown, not unsupported, for the entries that say false, and reasoning
// control stays unknown for all of them.
records::ModelRuntimeInfo model_runtime_info(std::string_view id) {
  return describe(kCommandCode, catalogue_entry(id), id);
}
// None means that the id has no entry; it does not mean that images of any size are allowed.
std::optional<ModelImageLimits> image_limits(std::string_view id) {
  return limits_of(catalogue_entry(id));
}
std::vector<InferenceModel> models() { return list_all(kCommandCode, catalogue().models); }
// Gives the same RequestModel type as the other service, so code that sends requests can work with
// either catalogue.
RequestModel request_model(const records::CommandCodeCatalogueModel& entry) {
  return request_model_of(entry);
}

}  // namespace command_code

}  // namespace pellix::inference
