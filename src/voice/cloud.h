// Transcription by a service with the OpenAI-compatible interface: one POST of a multipart form with the 16 kHz
// WAV file to "<base URL>/audio/transcriptions", for OpenAI, Groq or a server of the user's own ("custom").
//
// What is sent and kept: the API key comes from the secret store ("voice.<provider>", for "openai" also the
// older "openai") and goes out only in the Authorization header; it never reaches a log line or an error text.
// No redirect is followed (it could carry the key and the recording elsewhere); at most 1 MiB of the answer is
// read; the abort flag ends the exchange within about 100 ms.
//
// Threads: blocking (HTTP and the secret store); run it on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voice/dictation.h"

namespace q7::voice {

/// A service's API key, or none when it is not stored; an error text of the store otherwise.
using ApiKeyLookup = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view provider)>;

/// The secret store of the application's configuration folder ("cannot resolve config dir: <why>").
ApiKeyLookup secret_store_api_key();

inline constexpr std::chrono::seconds kCloudTimeout{90};
inline constexpr size_t kCloudReplyCap = 1024 * 1024;

/// The recording (16 kHz mono) to text before the clean-up. Errors, in the order they can happen: the key
/// lookup's, "cancelled", the address rule's (`transcription_endpoint`), "add your OpenAI|Groq API key in
/// Settings › Dictation", "transcription request failed: <client's words>", "the API key was rejected — check it
/// in Settings › Dictation", the reply reader's, "transcription failed (HTTP <code> <reason>): <message>".
std::expected<Transcript, std::string> transcribe_cloud(std::span<const float> samples, const DictationConfig& config,
                                                        const std::string& prompt, const std::atomic<bool>& abort,
                                                        const ApiKeyLookup& api_key);

}  // namespace q7::voice
