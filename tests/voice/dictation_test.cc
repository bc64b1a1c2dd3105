// The records and texts of dictation: configuration reading and language choice, events and results as JSON,
// silence trimming, the filler test, the transcript clean-up, the glossary prompt, WAV and multipart bytes, service
// addresses and replies.
#include "voice/dictation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "voice/transcript.h"

namespace q7::voice {
namespace {

// A refused literal is recorded as a non-fatal failure and replaced by a default config, so the
// calling test runs on and its later expectations are judged against defaults. The streamed
// error() is evaluated only when the check fails, since gtest builds the message only then.
DictationConfig config_of(const char* json) {
  auto config = read_voice_config(Json::parse(json));
  EXPECT_TRUE(config) << json << ": " << config.error();
  return config.value_or(DictationConfig{});
}

TEST(DictationConfig, ReadsObjectsAndArraysAndRefusesWrongTypes) {
  // An empty object is accepted, so no key is required. The lines below fix the defaults: empty
  // strings and lists, false flags and unset optionals, and an empty engine does not count as
  // cloud.
  auto empty = config_of("{}");
  EXPECT_EQ(empty.engine, "");
  EXPECT_EQ(empty.model, "");
  EXPECT_TRUE(empty.languages.empty() && empty.vocabulary.empty());
  EXPECT_FALSE(empty.drop_fillers || empty.partials);
  EXPECT_FALSE(empty.device || empty.cloud_model || empty.cloud_base_url);
  EXPECT_FALSE(empty.is_cloud());

  // An unknown key such as "extra" is skipped together with its nested value, so a config that
  // carries additional settings still reads.
  auto full = config_of(R"({"engine":"cloud","model":"m","language":"de","languages":["a"],"vocabulary":["v"],
      "dropFillers":true,"partials":true,"device":"alsa:x","cloudProvider":"groq","cloudModel":"cm",
      "cloudBaseUrl":"https://b","extra":{"ignored":[1]}})");
  EXPECT_TRUE(full.is_cloud());
  EXPECT_EQ(full.vocabulary, std::vector<std::string>{"v"});
  EXPECT_TRUE(full.drop_fillers && full.partials);
  EXPECT_EQ(full.device, "alsa:x");
  EXPECT_EQ(full.cloud_base_url, "https://b");
  // The engine name is compared with its case: "Cloud" is accepted as a string but does not select
  // the cloud engine.
  EXPECT_FALSE(config_of(R"({"engine":"Cloud"})").is_cloud());
  // For an optional field null means unset. A plain string field such as `engine` refuses null, as
  // the last row of the error table below shows.
  EXPECT_FALSE(config_of(R"({"device":null})").device);

  // An array gives the fields by position, and one that ends early leaves the rest at their
  // defaults. Here one element sets the engine alone.
  auto array = config_of(R"(["cloud"])");
  EXPECT_TRUE(array.is_cloud());
  EXPECT_EQ(array.cloud_provider, "");
  // Nine elements reach as far as the cloud provider. The null in eighth place leaves the device
  // unset and still holds the position, so "openai" lands in the ninth field.
  auto positional = config_of(R"(["local","base-q5_1","en",[],[],true,false,null,"openai"])");
  EXPECT_EQ(positional.model, "base-q5_1");
  EXPECT_TRUE(positional.drop_fillers);
  EXPECT_EQ(positional.cloud_provider, "openai");

  struct Bad {
    const char* json;
    const char* error;
  };
  // A wrong type inside a field adds the field's name to the message, while a wrong type at the
  // top level names none. Twelve numbers are refused for their count and not for the number in the
  // engine's place, so the length error wins over the element's type error. A bad list element is
  // reported under the list's name, without its index.
  for (Bad bad :
       {Bad{"[1,2,3,4,5,6,7,8,9,10,11,12]", "invalid length 12, expected fewer elements in array"},
        Bad{"null", "invalid type: null, expected struct Config"},
        Bad{R"("cloud")", "invalid type: string \"cloud\", expected struct Config"},
        Bad{R"({"partials":"true"})", "invalid type: string \"true\", expected a boolean in field `partials`"},
        Bad{R"({"languages":["a",1]})", "invalid type: integer `1`, expected a string in field `languages`"},
        Bad{R"({"engine":null})", "invalid type: null, expected a string in field `engine`"}}) {
    auto read = read_voice_config(Json::parse(bad.json));
    // Reading error() is valid only on a refused config, so an accepted one must end the test
    // here.
    ASSERT_FALSE(read) << bad.json;
    EXPECT_EQ(read.error(), bad.error);
  }
}

TEST(DictationConfig, LanguageChoiceDiffersBetweenTheEngines) {
  using Languages = std::vector<std::string>;
  // `fixed`, `local` and `cloud` are the expected answers of fixed_language, local_languages and
  // cloud_language for the same config, which shows where the two engines part ways.
  struct Case {
    const char* json;
    std::optional<std::string> fixed;
    Languages local;
    std::optional<std::string> cloud;
  };
  for (const Case& c : {
           // Blanks around the language are cut, a no-break space included, and an exact "auto"
           // then means no fixed language. "AUTO" does not match it and comes out lower-cased as a
           // language of its own. From the list, the local side takes the non-blank entries
           // trimmed and lower-cased. The cloud side takes an entry only when one non-blank one
           // remains, and passes it on as written: ["", " De "] gives {"de"} locally and " De "
           // for the cloud, while "en" with "fr" gives the cloud nothing.
           Case{R"({"language":" auto "})", std::nullopt, {}, std::nullopt},
           Case{R"({"language":"AUTO"})", "auto", {}, "auto"},
           Case{R"({"language":" DE "})", "de", {}, "de"},
           Case{R"({"languages":[""," De "]})", std::nullopt, {"de"}, " De "},
           Case{R"({"languages":["en","fr"," "]})", std::nullopt, {"en", "fr"}, std::nullopt},
           Case{R"({"language":"\u00a0"})", std::nullopt, {}, std::nullopt},
       }) {
    auto config = config_of(c.json);
    EXPECT_EQ(fixed_language(config), c.fixed) << c.json;
    EXPECT_EQ(local_languages(config), c.local) << c.json;
    EXPECT_EQ(cloud_language(config), c.cloud) << c.json;
  }
  // The part after the colon is the provider for the cloud engine and the model for the local one.
  // It is copied untrimmed, so the blanks around " base " stay in the label.
  EXPECT_EQ(engine_label(config_of(R"({"engine":"cloud","cloudProvider":"groq"})")), "cloud:groq");
  EXPECT_EQ(engine_label(config_of(R"({"engine":"local","model":" base "})")), "local: base ");
}

TEST(DictationRecords, EventsAndResultsKeepTheirKeyOrder) {
  // Comparing the text also fixes how numbers are written: the float prints as its short form
  // 0.42, although 0.42f widened to double is about 0.41999999.
  EXPECT_EQ(to_compact(dictation_event_json(LevelEvent{0.42f, 3.5})), R"({"type":"level","level":0.42,"seconds":3.5})");
  // JSON has no infinity, so an infinite duration is written as null, and a level of zero keeps
  // its decimal point.
  EXPECT_EQ(to_compact(dictation_event_json(LevelEvent{0.0f, std::numeric_limits<double>::infinity()})),
            R"({"type":"level","level":0.0,"seconds":null})");
  EXPECT_EQ(to_compact(dictation_event_json(ClearEvent{"stall"})), R"({"type":"clear","code":"stall"})");
  EXPECT_EQ(to_compact(dictation_event_json(PartialEvent{"hi"})), R"({"type":"partial","text":"hi"})");
  EXPECT_EQ(to_compact(dictation_event_json(WarningEvent{"glitch", "m"})),
            R"({"type":"warning","code":"glitch","message":"m"})");

  // The last member, the reason, is unset here, and its key is then left out of the JSON
  // altogether.
  DictationResult result{"hello", "en", 1250, 12, "local:base-q5_1", std::nullopt};
  EXPECT_EQ(to_compact(dictation_result_json(result)),
            R"({"text":"hello","language":"en","audioMs":1250,"latencyMs":12,"engine":"local:base-q5_1"})");
  // An unset language behaves differently from an unset reason: its key stays, with the value
  // null.
  DictationResult silence{"", std::nullopt, 0, 0, "cloud:custom", "silence"};
  EXPECT_EQ(to_compact(dictation_result_json(silence)),
            R"({"text":"","language":null,"audioMs":0,"latencyMs":0,"engine":"cloud:custom","reason":"silence"})");
}

TEST(SilenceTrim, KeepsTheVoicedStretchWithItsMargin) {
  // Writes `value` over the half-open range [from, to) of an otherwise silent buffer; `to` must
  // not exceed `count`.
  auto with_loud = [](size_t count, size_t from, size_t to, float value) {
    std::vector<float> samples(count, 0.0f);
    for (size_t i = from; i < to; ++i) samples[i] = value;
    return samples;
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    uint32_t margin_ms;
    size_t start;
    size_t end;  // start == end: empty
  };
  // Frames are 320 samples, 20 ms at 16 kHz, and a margin of 250 ms is 4000 samples on both sides,
  // clamped to the buffer. A loud stretch 48000–48320 therefore gives 44000–52320, while one at
  // 3200–3520 starts at 0 and ends at 7520. The threshold 0.005 is inclusive. It is tested with a
  // last frame of one sample, where no zeros dilute the level.
  std::vector<Case> cases = {
      {"one loud frame at 10 of 100", with_loud(32000, 3200, 3520, 0.5f), 250, 0, 7520},
      {"exactly 0.005 counts", with_loud(32001, 32000, 32001, 0.005f), 0, 32000, 32001},
      {"just below does not", with_loud(32001, 32000, 32001, std::nextafter(0.005f, 0.0f)), 0, 0, 0},
      {"short loud last frame", with_loud(32100, 32000, 32100, 0.5f), 250, 28000, 32100},
      {"far from the start", with_loud(96000, 48000, 48320, 0.5f), 250, 44000, 52320},
      {"silence", std::vector<float>(32000, 0.0f), 250, 0, 0},
      {"nothing", {}, 250, 0, 0},
  };
  for (const Case& c : cases) {
    auto span = trim_silence(c.samples, c.margin_ms);
    // An empty result is judged by its emptiness alone, because where an empty span points is not
    // part of the contract tested here.
    if (c.start == c.end) {
      EXPECT_TRUE(span.empty()) << c.name;
      continue;
    }
    // The span views the input instead of copying it, so the pointer difference is the start
    // offset. It stays valid only as long as the samples do.
    EXPECT_EQ(span.data() - c.samples.data(), static_cast<ptrdiff_t>(c.start)) << c.name;
    EXPECT_EQ(span.size(), c.end - c.start) << c.name;
  }
  // Voiced frames, 14 against 15: the short-audio border.
  EXPECT_EQ(count_voiced_frames(with_loud(10000, 0, 14 * 320, 0.1f)), 14u);
  EXPECT_EQ(count_voiced_frames(with_loud(10000, 0, 15 * 320, 0.1f)), 15u);
}

TEST(TranscriptCleanUp, FillerWords) {
  // Case is ignored, in Cyrillic too, and commas, full stops, hyphens and ellipses at the edges
  // are stripped before the word is looked up.
  for (const char* filler : {"um", "Um,", "UHH.", "..hmm", "erm-", "\u2026mm\u2026", "Э", "ЭМ", "Гм", "эээ", "ммм"}) {
    EXPECT_FALSE(is_not_filler(filler)) << filler;
  }
  // Other marks, such as a question mark, quotes, brackets or an em dash, are not stripped and so
  // protect the word. Punctuation alone or an empty string is no filler either. The list holds
  // exact spellings: Latin "mmm" is kept although Cyrillic "ммм" is dropped.
  for (const char* word : {"um?", "uh!", "(um)", "\"hmm\"", "ah", "er", "huh", "mmm", "ummm", "uhm", "\u2026", "-", ",",
                           "", "umm-hmm", "um\u2014"}) {
    EXPECT_TRUE(is_not_filler(word)) << word;
  }
}

TEST(TranscriptCleanUp, AnnotationsFillersInventedPhrasesAndEchoes) {
  // `fillers` turns on the removal of filler words. `short_audio` turns on the removal of phrases
  // that speech models tend to invent over near silence; with longer audio "Thank you." is taken
  // as spoken.
  struct Case {
    const char* text;
    const char* prompt;
    bool fillers;
    bool short_audio;
    const char* cleaned;
  };
  // Square-bracket and starred annotations go wherever they stand, but a round-bracketed one goes
  // only when it is the whole text, and an unclosed bracket stays. Runs of blanks and tabs become
  // one space even when fillers are kept. A text that repeats the prompt is dropped although its
  // final full stop is missing; the match respects case, so "glossary:" survives. Punctuation left
  // standing at the front is cut, as in ", , hello".
  for (Case c : {
           Case{"[Music] Hello there", "", false, false, "Hello there"},
           Case{"(laughs) hello", "", false, false, "(laughs) hello"},
           Case{"(laughs)", "", false, false, ""},
           Case{"*sigh* okay *sigh*", "", false, false, "okay"},
           Case{"[unclosed text", "", false, false, "[unclosed text"},
           Case{"Um, so, uh, the plan", "", true, false, "so, the plan"},
           Case{"Um,  so,\tuh, the plan ", "", false, false, "Um, so, uh, the plan"},
           Case{"Thank you.", "", false, true, ""},
           Case{"Thank you.", "", false, false, "Thank you."},
           Case{"  Thanks   for watching! ", "", false, true, ""},
           Case{"Продолжение следует...", "", false, true, ""},
           Case{"Untertitel der Amara.org-Community", "", false, true, ""},
           Case{"Glossary: Kubernetes, gRPC", "Glossary: Kubernetes, gRPC.", false, false, ""},
           Case{"glossary: Kubernetes, gRPC", "Glossary: Kubernetes, gRPC.", false, false,
                "glossary: Kubernetes, gRPC"},
           Case{", , hello", "", false, false, "hello"},
       }) {
    EXPECT_EQ(clean_transcript(c.text, c.prompt, c.fillers, c.short_audio), c.cleaned) << c.text;
  }
}

TEST(TranscriptCleanUp, GlossaryPrompt) {
  // Entries are trimmed, those starting with # are skipped, and duplicates are found without
  // regard to case. The first spelling wins, so "Kubernetes" stays and "kubernetes" goes.
  EXPECT_EQ(glossary_prompt({" Kubernetes ", "#team", "kubernetes", "gRPC"}), "Glossary: Kubernetes, gRPC.");
  EXPECT_EQ(glossary_prompt({}), "");
  // When no entry survives the result is empty, without a bare "Glossary:" heading.
  EXPECT_EQ(glossary_prompt({"  ", "# only comments"}), "");
  // 700 bytes of entries at most; the first that does not fit ends the list, even before shorter ones.
  std::vector<std::string> long_list = {std::string(600, 'a'), std::string(96, 'b'), std::string(97, 'c'), "d"};
  // The entries of 600 and 96 bytes make 696; the one of 97 would bring them to 793, so the list
  // ends before it.
  EXPECT_EQ(glossary_prompt(long_list), "Glossary: " + std::string(600, 'a') + ", " + std::string(96, 'b') + ".");
}

TEST(TranscriptionService, AddressesAndReplies) {
  struct Case {
    const char* provider;
    std::optional<std::string> base;
    std::string answer;  // the address, or the error
  };
  const std::string https_only = "base URL must start with https:// (http:// only for localhost)";
  for (const Case& c : {
           Case{"custom", " http://LOCALHOST:8080/v1/ ", "http://LOCALHOST:8080/v1/audio/transcriptions"},
           Case{"custom", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/audio/transcriptions"},
           Case{"custom", "http://[::1]:9", "http://[::1]:9/audio/transcriptions"},
           Case{"custom", "https://speech.example/v1//", "https://speech.example/v1/audio/transcriptions"},
           Case{"custom", "http://192.168.1.5/v1", https_only},
           Case{"custom", "http://localhost.example/v1", https_only},
           Case{"custom", "ftp://localhost/v1", https_only},
           Case{"custom", "http://exa mple/", "invalid base URL: invalid domain character"},
           Case{"custom", std::nullopt, "set the base URL of your transcription server in Settings › Dictation"},
           Case{"custom", " / ", "set the base URL of your transcription server in Settings › Dictation"},
           Case{"openai", "not a url", "https://api.openai.com/v1/audio/transcriptions"},
           Case{"groq", std::nullopt, "https://api.groq.com/openai/v1/audio/transcriptions"},
           Case{"OpenAI", std::nullopt, "unknown provider: OpenAI"},
       }) {
    auto address = transcription_endpoint(c.provider, c.base);
    EXPECT_EQ(address ? *address : address.error(), c.answer) << c.provider << " " << c.base.value_or("none");
  }
  // The text is trimmed, and an empty text is a successful answer, not an error.
  EXPECT_EQ(read_transcription_reply(R"({"text": "  hi  "})").value(), "hi");
  EXPECT_EQ(read_transcription_reply(R"({"text": ""})").value(), "");
  // Valid JSON without a string under "text" gets one message; a body that is not JSON at all, as
  // below, gets another.
  EXPECT_EQ(read_transcription_reply(R"({"text": 5})").error(), "the server returned no text");
  EXPECT_EQ(read_transcription_reply(R"(["text"])").error(), "the server returned no text");
  EXPECT_EQ(read_transcription_reply("<html>").error(), "unexpected response from the server");
}

TEST(TranscriptionService, WavAndMultipartBytes) {
  std::string empty = encode_wav16({}, 16000);
  // The header alone is 44 bytes. The fixed offsets read below rely on that, so a wrong size stops
  // the test.
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(empty.substr(36, 4), "data");
  // Reads four bytes with the lowest first, as WAV stores them. The step through unsigned char
  // matters where char is signed: a byte of 0x80 or more would otherwise extend its sign over the
  // higher bytes.
  auto u32 = [](const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36.
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(u32(empty, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes in one channel.
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(u32(empty, 40), 0u);

  std::vector<float> samples = {1.5f, -1.5f, 0.5f, -0.5f, 0.0f};
  std::string wav = encode_wav16(samples, 16000);
  ASSERT_EQ(wav.size(), 54u);
  EXPECT_EQ(u32(wav, 40), 10u);
  // Sample i lies at 44 + 2i. The copy avoids a misaligned read, but takes the host's byte order,
  // so the test expects a little-endian machine.
  auto pcm = [&](size_t i) {
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    return v;
  };
  // Input beyond ±1 is clamped, then scaled by 32767 on both sides, so the lowest value written is
  // -32767 and not -32768.
  EXPECT_EQ(pcm(0), 32767);
  EXPECT_EQ(pcm(1), -32767);
  EXPECT_EQ(pcm(2), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(pcm(3), -16384);
  EXPECT_EQ(pcm(4), 0);

  // The number is written as 16 hexadecimal digits with leading zeros, which keeps the boundary's
  // length constant: 255 ends in "ff".
  EXPECT_EQ(multipart_boundary(255), "q7voice00000000000000ff");
  // The fields keep the order given and the file part follows them. The CRLF after the file's
  // bytes belongs to the delimiter, and the last boundary ends in two more hyphens to close the
  // body.
  EXPECT_EQ(multipart_body({{"model", "m"}, {"response_format", "json"}}, "WAV", "B"),
            "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nWAV\r\n--B--\r\n");
}

}  // namespace
}  // namespace q7::voice
