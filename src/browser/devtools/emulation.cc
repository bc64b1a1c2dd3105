/*
 * Turns a JSON request into a checked change of a tab's emulation record, and renders that record
 * for readers and for the page. A request passes through emulation_change_from_value, which checks
 * only types, then merge_emulation_change, which checks values and works on a copy, so a refusal
 * leaves the caller's record as it was. In the record an absent optional means the system's own
 * setting; describe_emulation writes it as a word, emulation_page_args as null. A preset user
 * agent is stored by name, and effective_user_agent looks up its full string on each read.
 */
#include "browser/devtools/emulation.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/text.h"

namespace q7::browser {
namespace {

struct Preset {
  const char* name;
  const char* agent;
};
// The size must match the rows: a missing row would leave a null name for preset to compare
// against. The order is also the order in which a userAgent refusal lists the names.
constexpr std::array<Preset, 6> kPresets = {{
    {"chrome",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 "
     "Safari/537.36"},
    {"firefox", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:145.0) Gecko/20100101 Firefox/145.0"},
    {"edge",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36 "
     "Edg/142.0.0.0"},
    {"iphone-safari",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 18_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
     "Mobile/15E148 Safari/604.1"},
    {"ipad-safari",
     "Mozilla/5.0 (iPad; CPU OS 18_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
     "Mobile/15E148 Safari/604.1"},
    {"android-chrome",
     "Mozilla/5.0 (Linux; Android 15; Pixel 9) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 Mobile "
     "Safari/537.36"},
}};

// Exact, case-sensitive match. The pointer leads into the constant table, so it stays valid for
// the whole run; null means the text is not a preset name.
const Preset* preset(std::string_view name) {
  for (const auto& p : kPresets) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string in_quotes(std::string_view text) { return "\xE2\x80\x9C" + std::string(text) + "\xE2\x80\x9D"; }

std::string shortest(double v) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

// Keeps line breaks and other control characters out of a custom user agent, which ends up in a
// request header.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The controls U+0080 to U+009F take two bytes in UTF-8, C2 and then 80 to 9F. The no-break
    // space, C2 A0, lies just past the range and passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A null value is an empty change, not an error, and a key that is missing or null leaves its
// field absent. Unknown keys are ignored.
std::expected<EmulationChange, std::string> emulation_change_from_value(const Json& v) {
  EmulationChange change;
  if (v.is_null()) return change;
  if (!v.is_object()) return std::unexpected(std::string("change is an object of emulation fields"));
  // Returns the error, not the value: none means the field was read or was not given. The contains
  // test must come first, because [] on a const Json may not be used with a missing key.
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    if (!v.contains(key) || v[key].is_null()) return std::nullopt;
    if (!v[key].is_string()) return std::string(key) + " is a string";
    out = v[key].get<std::string>();
    return std::nullopt;
  };
  // The pointers lead into `change`, so one loop fills four fields. When several have the wrong
  // type, the refusal names the first in this order.
  for (auto [key, out] :
       {std::pair{"colorScheme", &change.color_scheme}, std::pair{"reducedMotion", &change.reduced_motion},
        std::pair{"media", &change.media}, std::pair{"userAgent", &change.user_agent}}) {
    if (auto error = text(key, *out)) return std::unexpected(*error);
  }
  if (v.contains("offline") && !v["offline"].is_null()) {
    if (!v["offline"].is_boolean()) return std::unexpected(std::string("offline is true or false"));
    change.offline = v["offline"].get<bool>();
  }
  if (v.contains("deviceScaleFactor") && !v["deviceScaleFactor"].is_null()) {
    if (!v["deviceScaleFactor"].is_number()) return std::unexpected(std::string("deviceScaleFactor is a number"));
    change.device_scale_factor = v["deviceScaleFactor"].get<double>();
  }
  return change;
}

std::expected<Emulation, std::string> merge_emulation_change(const Emulation& current, const EmulationChange& c) {
  Emulation e = current;
  // "system" is never stored: it clears the field, so a record set back to the system's values
  // equals a fresh one, which page_config_value relies on.
  if (c.color_scheme) {
    if (*c.color_scheme == "light" || *c.color_scheme == "dark")
      e.color_scheme = c.color_scheme;
    else if (*c.color_scheme == "system")
      e.color_scheme.reset();
    else
      return std::unexpected("colorScheme is light, dark or system (got " + in_quotes(*c.color_scheme) + ")");
  }
  if (c.reduced_motion) {
    if (*c.reduced_motion == "reduce" || *c.reduced_motion == "no-preference")
      e.reduced_motion = c.reduced_motion;
    else if (*c.reduced_motion == "system")
      e.reduced_motion.reset();
    else
      return std::unexpected("reducedMotion is reduce, no-preference or system (got " + in_quotes(*c.reduced_motion) +
                             ")");
  }
  if (c.offline) e.offline = *c.offline;
  if (c.media) {
    if (*c.media == "print")
      e.media = "print";
    else if (*c.media == "screen" || *c.media == "system")
      e.media.reset();
    else
      return std::unexpected("media is screen or print (got " + in_quotes(*c.media) + ")");
  }
  if (c.user_agent) {
    // The trimmed text is what gets judged, stored and quoted in the refusal, so " safari " clears
    // the field just as "safari" does.
    auto ua = trim_unicode_space(*c.user_agent);
    if (ua.empty() || ua == "default" || ua == "system" || ua == "safari") {
      e.user_agent.reset();
    } else if (preset(ua) ||
               (ua.size() >= 8 && ua.size() <= 512 && ua.find('/') != std::string::npos && !has_control(ua))) {
      // A preset goes in under its name so that describe_emulation can show it. Other text needs 8
      // to 512 bytes, a slash and no control characters; a mistyped preset such as "iphone-chrome"
      // has no slash and is refused instead of being sent as an agent.
      e.user_agent = ua;
    } else {
      std::string names;
      for (const auto& p : kPresets) names += std::string(", ") + p.name;
      return std::unexpected("userAgent is default" + names + " or a whole user agent string (got " + in_quotes(ua) +
                             ")");
    }
  }
  // The engine draws a view at its screen's scale only, and page zoom is not a pixel ratio: a ratio asked for is
  // refused rather than answered as set while pages read the screen's.
  if (c.device_scale_factor) {
    if (*c.device_scale_factor != 0) {
      return std::unexpected("deviceScaleFactor " + shortest(*c.device_scale_factor) + ": " +
                             std::string(kDeviceScaleRefusal));
    }
    e.device_scale_factor.reset();
  }
  return e;
}

std::optional<std::string> effective_user_agent(const Emulation& e) {
  if (!e.user_agent) return std::nullopt;
  if (const auto* p = preset(*e.user_agent)) return std::string(p->agent);
  return e.user_agent;
}

Json describe_emulation(const Emulation& e) {
  // userAgent has three forms: "default" when none is set, the preset's name, or "custom". The
  // full string follows under userAgentString in the last two cases.
  Json v = {{"colorScheme", e.color_scheme.value_or("system")},
            {"reducedMotion", e.reduced_motion.value_or("system")},
            {"offline", e.offline},
            {"media", e.media.value_or("screen")},
            {"userAgent", !e.user_agent           ? "default"
                          : preset(*e.user_agent) ? *e.user_agent
                                                  : "custom"}};
  if (auto ua = effective_user_agent(e)) v["userAgentString"] = *ua;
  std::vector<std::string> notes;
  if (e.offline) {
    notes.push_back(
        "offline: navigator.onLine is false, the page got an `offline` event, the page's own fetch / XHR / "
        "sendBeacon fail like a network error and page loads are refused; images, scripts, styles and fonts, "
        "WebSockets, EventSource, workers and service workers still reach the network");
  }
  if (e.color_scheme || e.reduced_motion) {
    // The note names what was set: the colour scheme alone is not reduced motion.
    std::string what = e.color_scheme && e.reduced_motion ? "colorScheme and reducedMotion"
                       : e.color_scheme                   ? "colorScheme"
                                                          : "reducedMotion";
    notes.push_back(what + ": matchMedia and the page's readable style sheets (same origin or CORS) follow " +
                    (e.color_scheme && e.reduced_motion ? "them" : "it") +
                    "; style sheets of other origins keep the system's setting, and a matchMedia change listener "
                    "added before is not called");
  }
  if (e.user_agent) {
    notes.push_back(
        "userAgent: the User-Agent header and navigator.userAgent from the next page load (the page is "
        "reloaded); navigator.platform, client hints and touch support stay the system's");
  }
  if (e.media) {
    notes.push_back(
        "media print: matchMedia and the page's readable style sheets (@media print / screen, <link media>) "
        "take print; sheets of other origins keep screen");
  }
  // A record with nothing set has no `covers` key at all; otherwise the notes are joined by single
  // spaces.
  if (!notes.empty()) {
    std::string covers;
    for (const auto& n : notes) covers += (covers.empty() ? "" : " ") + n;
    v["covers"] = covers;
  }
  return v;
}

// All four keys are present each time, with null for a field left to the system, so the page can
// tell "back to the system" from a value.
Json emulation_page_args(const Emulation& e) {
  auto opt = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  return Json{{"offline", e.offline},
              {"reducedMotion", opt(e.reduced_motion)},
              {"colorScheme", opt(e.color_scheme)},
              {"media", opt(e.media)}};
}

std::optional<Json> page_config_value(const std::optional<Emulation>& emulation, const std::vector<Json>& routes) {
  Json config = Json::object();
  // A record equal to the default counts as nothing to hand over, so a tab whose emulation was
  // reset and that has no routes gets no config.
  if (emulation && *emulation != Emulation{}) config["emulation"] = emulation_page_args(*emulation);
  if (!routes.empty()) config["routes"] = routes;
  if (config.empty()) return std::nullopt;
  return config;
}

}  // namespace q7::browser
