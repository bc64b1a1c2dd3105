// What passes between a recording and a recognizer, as plain text and bytes: the silence trim and the voiced-frame
// test, the glossary prompt, the transcript clean-up (bracketed notes, filler words, phrases recognizers invent
// for near-silence, prompt echoes), the 16-bit WAV file, the multipart body, the service address rule and the
// reading of a service's reply, with the table of transcription services.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::voice {

// ---- Silence ----

inline constexpr size_t kFrameSamples = 320;     // 20 ms at 16 kHz
inline constexpr float kVoicedLevel = 0.005f;    // a frame at or above this root-mean-square level holds sound
inline constexpr size_t kShortAudioFrames = 15;  // fewer voiced frames than this: "short audio"

/// Whether the frame's root mean square (32-bit float, squares summed in order) reaches 0.005.
bool frame_is_voiced(std::span<const float> frame);
/// Voiced 320-sample frames, counted from the first sample (the last frame may be shorter).
size_t count_voiced_frames(std::span<const float> samples);
/// The stretch from `margin_ms` before the first voiced frame to `margin_ms` after the end of the last one,
/// clipped to the samples; empty when no frame is voiced. A view into `samples`.
std::span<const float> trim_silence(std::span<const float> samples, uint32_t margin_ms);

// ---- Text ----

/// False for a filler word ("um", "hmm", "эм", …) once commas, hyphen-minus, full stops and "…" are taken off
/// both ends and it is lower-cased; true for every other word, the empty one included.
bool is_not_filler(std::string_view word);

/// "Glossary: a, b." from the vocabulary: trimmed entries, no "#" comments, no repeats regardless of case, at most
/// 700 bytes of entries; empty when nothing is taken.
std::string glossary_prompt(const std::vector<std::string>& vocabulary);

/// The transcript as the user sees it: bracketed annotations out, fillers out when asked, words joined by single
/// blanks; empty for a phrase recognizers invent on near-silence (only with `short_audio`) and for an echo of
/// the prompt.
std::string clean_transcript(std::string_view text, std::string_view prompt, bool drop_fillers, bool short_audio);

// ---- Transcription services ----

struct TranscriptionService {
  std::string_view id;        // "openai", "groq", "custom"
  std::string_view base_url;  // empty for "custom"
  std::string_view default_model;
  std::string_view key_name;  // the name in "add your <name> API key…"; empty: no key needed
};

/// The service with exactly this id, or none.
const TranscriptionService* find_service(std::string_view id);

/// The request address: the base URL (the trimmed custom one for "custom", the built-in one otherwise) without
/// trailing "/", followed by "/audio/transcriptions". Errors: "unknown provider: <id>", "set the base URL of your
/// transcription server in Settings › Dictation", "invalid base URL: <why>", "base URL must start with https://
/// (http:// only for localhost)".
std::expected<std::string, std::string> transcription_endpoint(std::string_view provider,
                                                               const std::optional<std::string>& custom_base_url);

/// A 44-byte header and the samples as 16-bit PCM (clamped, × 32767, rounded half away from zero).
std::string encode_wav16(std::span<const float> samples, uint32_t rate);

/// The text fields in order, then the file part "dictation.wav" (audio/wav), then the closing line.
std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file,
                           std::string_view boundary);

/// "q7voice" and the number as 16 lower-case hexadecimal digits.
std::string multipart_boundary(uint64_t number);

/// The trimmed "text" of a reply object. Errors: "unexpected response from the server" (not JSON), "the server
/// returned no text" (no string "text").
std::expected<std::string, std::string> read_transcription_reply(std::string_view body);

}  // namespace q7::voice
