/*
 * Prepares recorded samples for a speech recognizer and turns its raw answer into text for the
 * user. On the sound side, trim_silence and count_voiced_frames both rest on the level test in
 * frame_is_voiced, and encode_wav16 makes the kind of bytes that multipart_body carries as its
 * file part. On the text side, glossary_prompt builds a prompt, and clean_transcript takes the
 * prompt back to recognise an echo of it. The functions share nothing but constant tables, so no
 * call depends on an earlier one.
 */
#include "voice/transcript.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <set>

#include "browser/address/url.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace q7::voice {

namespace {

// The code point at `at` and its length; an ill-formed byte counts as one non-space character.
std::pair<UChar32, size_t> code_point_at(std::string_view text, size_t at) {
  // ICU indexes with int32_t, so the size of the text must fit in one.
  int32_t i = static_cast<int32_t>(at);
  UChar32 c = 0;
  // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return {c, static_cast<size_t>(i) - at};
}

// A negative value is how U8_NEXT reports ill-formed input; it stays part of a word.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Words at Unicode white space; empty pieces do not count.
std::vector<std::string_view> split_words(std::string_view text) {
  // Views into the text, which must outlive them.
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    auto [c, length] = code_point_at(text, at);
    if (is_space(c)) {
      // Leading or doubled blanks leave at equal to start, and no word is added.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

// Strings rather than characters, because the ellipsis takes three bytes in UTF-8; the two tests
// below report how many bytes to take off.
constexpr std::array<std::string_view, 4> kEdges = {",", "-", ".", "\u2026"};

bool starts_with_edge(std::string_view word, size_t& length) {
  for (auto edge : kEdges) {
    if (word.starts_with(edge)) {
      length = edge.size();
      return true;
    }
  }
  return false;
}

bool ends_with_edge(std::string_view word, size_t& length) {
  for (auto edge : kEdges) {
    if (word.ends_with(edge)) {
      length = edge.size();
      return true;
    }
  }
  return false;
}

// Compared after the edges are stripped and the word is lower-cased, so an entry with a capital or
// an outer hyphen would never match.
constexpr std::array<std::string_view, 14> kFillers = {"um", "uh", "mm",  "umm", "uhh", "erm", "hmm",
                                                       "э",  "ээ", "эээ", "эм",  "мм",  "ммм", "гм"};

// Phrases recognizers produce from near-silence, compared with the lower-cased transcript. The last five are
// subtitle credits that leaked into the training data of the common open models.
constexpr std::array<std::string_view, 16> kInventedPhrases = {
    "you",
    "bye.",
    "thank you",
    "thank you.",
    "thanks for watching!",
    "thanks for watching.",
    "thank you for watching.",
    "thank you for watching!",
    "продолжение следует",
    "продолжение следует...",
    "спасибо за просмотр!",
    "untertitel der amara.org-community",
    "sous-titres réalisés par la communauté d'amara.org",
    "субтитры сделал dimatorzok",
    "субтитры создавал dimatorzok",
    "редактор субтитров а.семкин корректор а.егорова",
};

// Step 1 of the clean-up: "[…]" always, "(…)" and "*…*" only when the whole text is wrapped in them. An unclosed
// group leaves the text as it was.
std::string drop_annotations(std::string_view text) {
  std::string_view whole = trim_unicode_space(text);
  // "(music)" is wrapped and ends up empty, while "he said (quietly) yes" keeps its brackets. A
  // lone "*" also counts as wrapped, but its group never closes, so the text comes back unchanged.
  bool wrapped = (whole.starts_with('(') && whole.ends_with(')')) || (whole.starts_with('*') && whole.ends_with('*'));
  std::string out;
  out.reserve(text.size());
  char pending = 0;
  for (char c : text) {
    if (pending != 0) {
      // Groups do not nest: the first closing mark ends the group.
      if (c == pending) pending = 0;
      continue;
    }
    if (c == '[') {
      pending = ']';
    } else if (wrapped && c == '(') {
      pending = ')';
    } else if (wrapped && c == '*') {
      pending = '*';
    } else {
      out.push_back(c);
    }
  }
  if (pending != 0) return std::string(text);
  return out;
}

// Lets a prompt echo match whether or not the recognizer kept the final full stop.
std::string_view without_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The address test comes first because a host name may also begin with "127.".
  return browser::is_ip_address(host) && host.starts_with("127.");
}

// Low byte first, as WAV wants it: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

constexpr std::array<TranscriptionService, 3> kServices = {{
    {"openai", "https://api.openai.com/v1", "gpt-4o-transcribe", "OpenAI"},
    {"groq", "https://api.groq.com/openai/v1", "whisper-large-v3-turbo", "Groq"},
    {"custom", "", "whisper-1", ""},
}};

}  // namespace

bool frame_is_voiced(std::span<const float> frame) {
  // Guards the division by the frame size below.
  if (frame.empty()) return false;
  float squares = 0.0f;
  for (float v : frame) squares += v * v;
  return std::sqrt(squares / static_cast<float>(frame.size())) >= kVoicedLevel;
}

size_t count_voiced_frames(std::span<const float> samples) {
  size_t voiced = 0;
  for (size_t at = 0; at < samples.size(); at += kFrameSamples) {
    // The last frame takes what is left: 700 samples give frames of 320, 320 and 60.
    if (frame_is_voiced(samples.subspan(at, std::min(kFrameSamples, samples.size() - at)))) ++voiced;
  }
  return voiced;
}

std::span<const float> trim_silence(std::span<const float> samples, uint32_t margin_ms) {
  const size_t count = samples.size();
  if (count == 0) return {};
  // Rounded up so that a partial last frame is examined too: 700 samples make 3 frames.
  const size_t frames = (count + kFrameSamples - 1) / kFrameSamples;
  auto frame = [&](size_t i) {
    return samples.subspan(i * kFrameSamples, std::min(kFrameSamples, count - i * kFrameSamples));
  };
  size_t first = 0;
  while (first < frames && !frame_is_voiced(frame(first))) ++first;
  if (first == frames) return {};
  // The backward search needs no failure case, since it stops at the first voiced frame at the
  // latest.
  size_t last = frames - 1;
  while (last > first && !frame_is_voiced(frame(last))) --last;
  // 16 samples per millisecond at 16 kHz. With 16000 samples, voiced frames 10 to 20 and a margin
  // of 100 ms, the margin is 1600, start is 3200 - 1600 = 1600 and end is 6400 + 320 + 1600 =
  // 8320.
  const uint64_t margin = static_cast<uint64_t>(margin_ms) * 16;
  const uint64_t lead = static_cast<uint64_t>(first) * kFrameSamples;
  // The values are unsigned, so a margin longer than the lead must give 0 instead of wrapping
  // round.
  const uint64_t start = lead > margin ? lead - margin : 0;
  const uint64_t end = std::min<uint64_t>(count, static_cast<uint64_t>(last) * kFrameSamples + kFrameSamples + margin);
  return samples.subspan(start, end - start);
}

bool is_not_filler(std::string_view word) {
  size_t length = 0;
  while (!word.empty() && starts_with_edge(word, length)) word.remove_prefix(length);
  // A word made of edges alone, such as "-", is kept. "...Um," loses its dots, then its comma, and
  // is found as "um"; "um-hmm" keeps its inner hyphen and is no filler.
  if (word.empty()) return true;
  while (!word.empty() && ends_with_edge(word, length)) word.remove_suffix(length);
  std::string lowered = unicode_lowercase(word);
  for (auto filler : kFillers) {
    if (lowered == filler) return false;
  }
  return true;
}

std::string glossary_prompt(const std::vector<std::string>& vocabulary) {
  std::set<std::string> seen;
  std::vector<std::string_view> taken;
  size_t total = 0;
  for (const auto& entry : vocabulary) {
    std::string_view term = trim_unicode_space(entry);
    if (term.empty() || term.starts_with('#')) continue;
    if (!seen.insert(unicode_lowercase(term)).second) continue;
    // The 2 stands for the ", " between entries. Three terms of 300 bytes count 302, 604 and 906,
    // so two are taken; the first term that does not fit ends the list, even if a shorter one
    // follows.
    if (total + term.size() + 2 > 700) break;
    taken.push_back(term);
    total += term.size() + 2;
  }
  if (taken.empty()) return {};
  return "Glossary: " + fmt::format("{}", fmt::join(taken, ", ")) + ".";
}

std::string clean_transcript(std::string_view text, std::string_view prompt, bool drop_fillers, bool short_audio) {
  std::string annotated = drop_annotations(text);
  std::string candidate;
  for (std::string_view word : split_words(annotated)) {
    if (drop_fillers && !is_not_filler(word)) continue;
    if (!candidate.empty()) candidate.push_back(' ');
    candidate.append(word);
  }
  // Runs after the fillers are gone, so with drop_fillers "Um, thank you." is also recognised as
  // an invented phrase.
  if (short_audio) {
    std::string lowered = unicode_lowercase(candidate);
    for (auto phrase : kInventedPhrases) {
      if (lowered == phrase) return {};
    }
  }
  if (!prompt.empty() && without_trailing_dots(candidate) == without_trailing_dots(prompt)) return {};
  // A dropped filler can leave its comma behind: "um , hello" becomes ", hello" and then "hello".
  // A text of commas and blanks alone becomes empty.
  size_t start = candidate.find_first_not_of(", ");
  return start == std::string::npos ? std::string() : candidate.substr(start);
}

const TranscriptionService* find_service(std::string_view id) {
  for (const auto& service : kServices) {
    // Points into the static table, so the result stays valid and the caller must not free it.
    if (service.id == id) return &service;
  }
  return nullptr;
}

std::expected<std::string, std::string> transcription_endpoint(std::string_view provider,
                                                               const std::optional<std::string>& custom_base_url) {
  const TranscriptionService* service = find_service(provider);
  if (service == nullptr) return std::unexpected("unknown provider: " + std::string(provider));
  std::string base(service->base_url);
  // A custom address given with another provider is ignored.
  if (service->id == "custom" && custom_base_url && !trim_unicode_space(*custom_base_url).empty()) {
    base = std::string(trim_unicode_space(*custom_base_url));
  }
  while (base.ends_with('/')) base.pop_back();
  // Tested after the slashes are removed, so an address of slashes alone counts as not set.
  if (base.empty()) return std::unexpected("set the base URL of your transcription server in Settings › Dictation");
  auto url = browser::parse_url(base);
  if (!url) return std::unexpected("invalid base URL: " + url.error());
  bool secure = url->scheme == "https";
  // Plain http would carry the recording unencrypted, so it is accepted only when it stays on this
  // machine.
  bool local = url->scheme == "http" && url->host && is_loopback_host(*url->host);
  if (!secure && !local) return std::unexpected("base URL must start with https:// (http:// only for localhost)");
  return base + "/audio/transcriptions";
}

std::string encode_wav16(std::span<const float> samples, uint32_t rate) {
  // The size fields of a WAV file have 32 bits, so twice the sample count must fit in uint32_t.
  const auto data = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  // The header bytes that follow this field: 44 less the 8 of "RIFF" and the field itself.
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  // Format 1 is PCM and the next 1 is the channel count; at 2 bytes a sample this gives the byte
  // rate of rate * 2 and the block size of 2 below.
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, rate);
  put_u32(out, rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data);
  for (float v : samples) {
    // NaN is replaced first because clamp would let it through, and converting it to an integer is
    // undefined. 0.5 becomes 16383.5 and then 16384; -1 becomes -32767.
    float clamped = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    float scaled = std::round(clamped * 32767.0f);  // half away from zero
    auto pcm = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    put_u16(out, static_cast<uint16_t>(pcm));
  }
  return out;
}

// The boundary must not occur in a value or in the file, or the receiver would end the part there.
std::string multipart_body(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file,
                           std::string_view boundary) {
  std::string body;
  body.reserve(file.size() + 1024);
  for (const auto& [name, value] : fields) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(name);
    body.append("\"\r\n\r\n").append(value).append("\r\n");
  }
  body.append("--").append(boundary);
  body.append("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n");
  body.append("Content-Type: audio/wav\r\n\r\n");
  body.append(file);
  // The leading line break belongs to the delimiter, not to the file; the final "--" marks the end
  // of the body.
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

// Zero padding keeps the length at 23 characters: 255 gives "q7voice00000000000000ff".
std::string multipart_boundary(uint64_t number) { return fmt::format("q7voice{:016x}", number); }

std::expected<std::string, std::string> read_transcription_reply(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return std::unexpected("unexpected response from the server");
  if (value->is_object()) {
    auto it = value->find("text");
    // A blank "text" is still a success and gives an empty string; only a missing or non-string
    // one falls through to the error.
    if (it != value->end() && it->is_string())
      return std::string(trim_unicode_space(it->get_ref<const std::string&>()));
  }
  return std::unexpected("the server returned no text");
}

}  // namespace q7::voice
