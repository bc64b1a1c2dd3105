#include "voice/cloud.h"

#include <fmt/format.h>

#include <random>

#include "core/app_dirs.h"
#include "platform/http.h"
#include "secrets/secret_store.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"
#include "voice/dsp.h"
#include "voice/transcript.h"

namespace q7::voice {

namespace {

constexpr size_t kMessageChars = 200;

uint64_t random_number() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The first `count` code points of valid UTF-8.
std::string first_characters(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    size_t length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

// What a failed status says: the service's "/error/message" when there is one, else the start of the body.
std::string failure_message(const std::string& body) {
  if (auto value = parse_json(body); value && value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return first_characters(body, kMessageChars);
}

std::expected<Transcript, std::string> answer_of(long status, std::string body, std::optional<std::string> language) {
  if (status == 401 || status == 403)
    return std::unexpected("the API key was rejected — check it in Settings › Dictation");
  if (status >= 200 && status <= 299) {
    auto text = read_transcription_reply(body);
    if (!text) return std::unexpected(text.error());
    return Transcript{std::move(*text), std::move(language)};
  }
  return std::unexpected(
      fmt::format("transcription failed (HTTP {} {}): {}", status, http::reason_phrase(status), failure_message(body)));
}

}  // namespace

ApiKeyLookup secret_store_api_key() {
  return [](std::string_view provider) -> std::expected<std::optional<std::string>, std::string> {
    auto folder = app_config_dir();
    if (!folder) return std::unexpected("cannot resolve config dir: " + folder.error());
    return voice_api_key_lookup(*folder, provider);
  };
}

std::expected<Transcript, std::string> transcribe_cloud(std::span<const float> samples, const DictationConfig& config,
                                                        const std::string& prompt, const std::atomic<bool>& abort,
                                                        const ApiKeyLookup& api_key) {
  auto key = api_key(config.cloud_provider);
  if (!key) return std::unexpected(key.error());
  std::optional<std::string> language = cloud_language(config);
  if (abort.load()) return std::unexpected("cancelled");

  auto endpoint = transcription_endpoint(config.cloud_provider, config.cloud_base_url);
  if (!endpoint) return std::unexpected(endpoint.error());
  const TranscriptionService& service = *find_service(config.cloud_provider);
  if (!*key && !service.key_name.empty()) {
    return std::unexpected(fmt::format("add your {} API key in Settings › Dictation", service.key_name));
  }
  std::string model(service.default_model);
  if (config.cloud_model && !trim_unicode_space(*config.cloud_model).empty())
    model = trim_unicode_space(*config.cloud_model);

  std::vector<std::pair<std::string, std::string>> fields = {{"model", model}, {"response_format", "json"}};
  if (language) fields.emplace_back("language", *language);
  if (!prompt.empty()) fields.emplace_back("prompt", prompt);
  const std::string boundary = multipart_boundary(random_number());

  http::Request request;
  request.method = "POST";
  request.url = *endpoint;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  if (*key) request.headers.emplace_back("Authorization", "Bearer " + **key);
  request.body = multipart_body(fields, encode_wav16(samples, kSpeechRate), boundary);
  request.timeout = kCloudTimeout;
  request.body_cap = kCloudReplyCap;
  request.cancel = &abort;
  std::optional<long> head;  // the answer's status once its head is in
  request.on_headers = [&head](long status, const http::HeaderMap&) {
    head = status;
    return true;
  };

  http::Client client(http::default_client_options());
  auto response = client.perform(request);
  if (abort.load()) return std::unexpected("cancelled");
  if (!response) {
    if (response.error().kind == http::ErrorKind::kCancelled) return std::unexpected("cancelled");
    // The head arrived and the body did not: the answer is judged with an empty body.
    if (head) return answer_of(*head, "", std::move(language));
    return std::unexpected("transcription request failed: " + response.error().message);
  }
  std::string body = to_valid_utf8(response->body.substr(0, kCloudReplyCap));
  return answer_of(response->status, std::move(body), std::move(language));
}

}  // namespace q7::voice
