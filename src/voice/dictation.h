// The records of one dictation: its configuration as the interface sends it (`DictationConfig`, also `Config`),
// the events its ticker streams to the page (`DictationEvent`), the answer of `voice_stop` and `voice_retry`
// (`DictationResult`), and a finished recording on its way to recognition (`RecognitionJob`, the
// `RetainedRecording` a failed recognition leaves for a retry).
//
// Pure values; no locks, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace q7::voice {

/// How one dictation is recorded and recognised. Every key is optional.
struct DictationConfig {
  std::string engine;                      // "cloud" exactly: a transcription service; anything else: the local engine
  std::string model;                       // local speech model id
  std::string language;                    // trimmed; "" or "auto": not fixed
  std::vector<std::string> languages;      // candidates when the language is not fixed
  std::vector<std::string> vocabulary;     // glossary terms for both engines
  bool drop_fillers = false;               // "dropFillers"
  bool partials = false;                   // local engine only
  std::optional<std::string> device;       // microphone id; unknown ids record from the default
  std::string cloud_provider;              // "openai", "groq" or "custom" ("cloudProvider")
  std::optional<std::string> cloud_model;  // "cloudModel"; blank: the provider's default
  std::optional<std::string> cloud_base_url;  // "cloudBaseUrl"; "custom" only

  bool is_cloud() const { return engine == "cloud"; }
};
using Config = DictationConfig;

/// Reads a configuration from an object (by key, unknown keys skipped) or an array (by position, at most eleven
/// elements). Errors are the reader's own words: "invalid type: null, expected struct Config", "invalid length 12,
/// expected fewer elements in array", "invalid type: string \"true\", expected a boolean" (with the field).
std::expected<DictationConfig, std::string> read_voice_config(const Json& value);

/// The `language` when it is fixed: trimmed, not empty and not exactly "auto", lower-cased.
std::optional<std::string> fixed_language(const DictationConfig& config);
/// Candidates for the local engine: each trimmed and lower-cased, empty ones dropped.
std::vector<std::string> local_languages(const DictationConfig& config);
/// The language a transcription request names: the fixed one, else the one non-blank candidate exactly as given,
/// else none.
std::optional<std::string> cloud_language(const DictationConfig& config);

/// "cloud:<cloudProvider>" for the cloud engine, else "local:<model>", both as stored.
std::string engine_label(const DictationConfig& config);

/// One message of a dictation's channel.
struct LevelEvent {
  float level = 0;     // 0..1
  double seconds = 0;  // null when not finite
};
struct PartialEvent {
  std::string text;
};
struct WarningEvent {
  std::string code;
  std::string message;
};
struct ClearEvent {
  std::string code;
};
using DictationEvent = std::variant<LevelEvent, PartialEvent, WarningEvent, ClearEvent>;

/// {"type":…, then the variant's keys}; numbers in their shortest form ("level" as a 32-bit float).
OrderedJson dictation_event_json(const DictationEvent& event);

struct DictationResult {
  std::string text;
  std::optional<std::string> language;
  uint64_t audio_ms = 0;
  uint64_t latency_ms = 0;
  std::string engine;
  std::optional<std::string> reason;  // "silence"
};

/// {"text", "language" (null when none), "audioMs", "latencyMs", "engine", then "reason" only when there is one}.
OrderedJson dictation_result_json(const DictationResult& result);

/// What a recognition answers: the text and the language it was recognised in (none when unknown).
struct Transcript {
  std::string text;
  std::optional<std::string> language;
};

/// A finished, trimmed 16 kHz recording ready for recognition, and what a failed one keeps for a retry.
struct RecognitionJob {
  DictationConfig config;
  std::vector<float> samples;
  uint64_t id = 0;
  uint64_t audio_ms = 0;
  bool mostly_silence = false;  // fewer than 15 voiced 20 ms frames
};
using RetainedRecording = RecognitionJob;

}  // namespace q7::voice
