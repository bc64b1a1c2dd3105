/*
 * Plays a tab host from plain tables, so that the code above it can run and be checked without a
 * page engine. Opening, loading, stepping through history and a page's own navigation meet in
 * `navigate`, which asks the sink, may park the load in `load_holds_`, updates the view's history
 * and sends events back through `report` and `post_`. Script calls are parsed and answered as a
 * page helper would answer them, with canned values where a test has set some. Capability flags
 * decide whether an optional feature is played here or handed to the base class. `calls_` and
 * `cookies_` share `calls_mutex_`; the other tables have no lock and belong to one thread.
 */
#include "shell/fake_tab_host.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "util/json.h"

namespace q7 {
namespace {

// Cuts the query and fragment first, so that a slash or dot inside them cannot be taken for part
// of the path, then drops the last extension only: "docs/a.tar.gz?v=1.2" becomes "docs/a.tar.gz",
// then "a.tar.gz", then "a.tar". An address that ends in a slash gives an empty title.
std::string title_of(std::string_view url) {
  auto end = url.find_first_of("?#");
  auto path = url.substr(0, end);
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

std::string rect_text(const browser::TabRect& r) {
  // Numbers go through the JSON writer, which prints a whole double with a trailing ".0"; that is
  // cut so recorded lines read "0,0,800,600", while a fraction such as 0.5 stays as it is.
  auto n = [](double v) {
    auto text = to_compact(Json(v));
    return text.ends_with(".0") ? text.substr(0, text.size() - 2) : text;
  };
  return n(r.x) + "," + n(r.y) + "," + n(r.w) + "," + n(r.h);
}

// The arguments of a page-call line: window.__q7agent ? window.__q7agent(<nonce>, <id>, <op>, <args>) : 'missing'.
struct CallLine {
  std::string nonce;
  uint64_t id = 0;
  std::string op;
  Json args;
};

// Reads the call without running any script: the fixed head and tail are cut off and the rest, a
// comma-separated argument list, is wrapped in brackets and parsed as a JSON array. `"n1", 7,
// "click", {}` becomes `["n1", 7, "click", {}]`. A script of any other shape gives nullopt, which
// `run_script` treats as an ordinary script.
std::optional<CallLine> parse_call_line(std::string_view script) {
  constexpr std::string_view kHead = "window.__q7agent ? window.__q7agent(";
  constexpr std::string_view kTail = ") : 'missing'";
  if (!script.starts_with(kHead) || !script.ends_with(kTail)) return std::nullopt;
  // The subtraction cannot wrap below zero: the tail begins with a closing parenthesis and the
  // head contains none, so the two cannot overlap in a script that passed both checks.
  auto inner = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  auto parsed = parse_json("[" + std::string(inner) + "]");
  // The last argument may be any JSON value, but the first three are checked because the typed
  // `get` calls below rely on them. A negative or fractional id is refused here.
  if (!parsed || parsed->size() != 4 || !(*parsed)[0].is_string() || !(*parsed)[1].is_number_unsigned() ||
      !(*parsed)[2].is_string()) {
    return std::nullopt;
  }
  return CallLine{(*parsed)[0].get<std::string>(), (*parsed)[1].get<uint64_t>(), (*parsed)[2].get<std::string>(),
                  (*parsed)[3]};
}

}  // namespace

// Both callbacks are called later without a check for being empty, so both have to be set.
// `window_open` is asked again each time a view is created or changes window, so its answer may
// change during a test.
FakeTabHost::FakeTabHost(Post post, std::function<bool(std::string_view)> window_open)
    : post_(std::move(post)), window_open_(std::move(window_open)) {}

// Takes `calls_mutex_`, which is not recursive, so it must not be called by code that already
// holds that lock; the cookie writers record their line before they lock for this reason.
void FakeTabHost::record(std::string line) {
  std::lock_guard lock(calls_mutex_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> FakeTabHost::calls() const {
  std::lock_guard lock(calls_mutex_);
  return calls_;
}

// The sink is looked up when the posted task runs, not when the event is made, so a sink cleared
// in between hears nothing and a replaced one gets the event. The task keeps a plain `this`, so
// the host has to outlive the tasks it has posted.
void FakeTabHost::report(browser::TabEvent event) {
  post_([this, event = std::move(event)] {
    if (sink_ != nullptr) sink_->on_tab_event(event);
  });
}

// The one path for every load. `new_entry` is true for a fresh address and false when the history
// already holds it, as for back, forward, reload and restore. A tab without a view or a refusal by
// the sink ends it silently, with no history change and no event.
void FakeTabHost::navigate(std::string_view tab, std::string url, bool new_entry) {
  auto it = views_.find(tab);
  if (it == views_.end()) return;
  if (sink_ != nullptr && !sink_->allow_navigation(tab, url)) return;
  // A held load stops before the history is touched, so until it starts the view still reports its
  // former address. The callback owns a copy of the tab id, since the view passed in may be gone
  // by then. When started it enters `navigate` from the top, so a dropped tab is noticed and the
  // sink is asked again.
  if (load_holds_.hold(tab, url, [this, tab = std::string(tab), url, new_entry](bool start) {
        if (start) navigate(tab, url, new_entry);
      })) {
    record("held " + std::string(tab) + " " + url);
    return;
  }
  load_holds_.page_shown(tab, url);
  auto& view = it->second;
  if (new_entry) {
    // A new address cuts off the forward entries, as in a browser: with history a, b, c and `at`
    // 0, loading d leaves a, d and `at` 1. The empty case is apart because `at` is 0 there too,
    // and `at + 1` would put a blank entry in front of the first address.
    view.history.resize(view.history.empty() ? 0 : view.at + 1);
    view.history.push_back(url);
    view.at = view.history.size() - 1;
  }
  // One event object is reused for the whole load. `report` takes it by value, so changing the
  // kind and text afterwards does not alter events already posted. The back and forward flags are
  // worked out after the history change: with two entries and `at` 1, back is possible and forward
  // is not.
  browser::TabEvent event{.tab = std::string(tab),
                          .url = url,
                          .can_go_back = view.at > 0,
                          .can_go_forward = view.at + 1 < view.history.size()};
  event.kind = browser::TabEventKind::kLoadStarted;
  report(event);
  event.kind = browser::TabEventKind::kTitle;
  event.text = title_of(url);
  report(event);
  // Stops after the started and title events, so a tab held this way has its new address and title
  // but stays loading.
  if (hold_loads_) return;
  event.kind = browser::TabEventKind::kLoadFinished;
  // The title must not travel along in the text of the finished event.
  event.text.clear();
  report(event);
}

std::expected<void, std::string> FakeTabHost::create_view(const browser::TabViewSpec& spec) {
  record("create " + spec.tab_id + " " + spec.window + " " + spec.url);
  // The window is checked before the table is touched, so a failed creation leaves no view, only
  // its recorded line.
  if (!window_open_(spec.window)) return std::unexpected("no window " + spec.window);
  // An existing view with the same id is replaced whole: its history, bounds and visibility start
  // afresh. The new view stays hidden until `place` or `set_hidden` shows it.
  views_[spec.tab_id] = View{spec, spec.window, {}, 0, false, std::nullopt};
  if (spec.restore_state) {
    // The form `view_state` writes: the history, then the current index.
    auto& view = views_[spec.tab_id];
    std::string text = *spec.restore_state;
    // Each line that ends in a newline is a history entry, and what remains after the last newline
    // is the index. "a\nb\n1" gives entries a and b and leaves "1".
    for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      view.history.push_back(text.substr(0, at));
    }
    // The index is clamped to the last entry, so "a\nb\n9" opens b. Text that is not a number
    // reads as 0, the oldest entry.
    view.at =
        std::min<size_t>(std::strtoul(text.c_str(), nullptr, 10), view.history.empty() ? 0 : view.history.size() - 1);
    // The restored entry is loaded without adding a new one, which would cut off the forward
    // entries just read. With no entries in the state, the address in the spec is loaded instead.
    if (!view.history.empty()) {
      navigate(spec.tab_id, view.history[view.at], false);
      return {};
    }
  }
  // The result does not depend on the load: a view whose first address is refused or held still
  // exists, with an empty history, and `current_address` gives an empty string for it.
  navigate(spec.tab_id, spec.url, true);
  return {};
}

void FakeTabHost::drop_view(std::string_view tab) {
  record("drop " + std::string(tab));
  // Waiting loads are dropped together with the view; otherwise one could later start in a new
  // view created under the same id.
  load_holds_.drop(tab);
  if (auto it = views_.find(tab); it != views_.end()) views_.erase(it);
}

bool FakeTabHost::has_view(std::string_view tab) const { return views_.contains(tab); }

std::optional<std::string> FakeTabHost::view_window(std::string_view tab) const {
  auto it = views_.find(tab);
  if (it == views_.end()) return std::nullopt;
  return it->second.window;
}

std::string FakeTabHost::current_address(std::string_view tab) const {
  auto it = views_.find(tab);
  if (it == views_.end() || it->second.history.empty()) return {};
  return it->second.history[it->second.at];
}

std::expected<void, std::string> FakeTabHost::load(std::string_view tab, std::string_view url) {
  record("load " + std::string(tab) + " " + std::string(url));
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  navigate(tab, std::string(url), true);
  return {};
}

std::expected<void, std::string> FakeTabHost::go(std::string_view tab, std::string_view what) {
  record("go " + std::string(tab) + " " + std::string(what));
  auto it = views_.find(tab);
  if (it == views_.end()) return std::unexpected("no tab " + std::string(tab));
  auto& view = it->second;
  // At either end of the history the step falls through to the last branch and returns success
  // without an event; so does an unknown word. With three entries and `at` 2, "forward" fails the
  // test 3 < 3 and nothing happens. A reload keeps `at` and loads the same entry again.
  if (what == "back" && view.at > 0) {
    --view.at;
  } else if (what == "forward" && view.at + 1 < view.history.size()) {
    ++view.at;
  } else if (what != "reload" && what != "hardReload") {
    return {};
  }
  navigate(tab, view.history.at(view.at), false);
  return {};
}

std::expected<void, std::string> FakeTabHost::place(std::string_view tab, const browser::TabPlacement& p) {
  record("place " + std::string(tab) + " " + p.window + (p.visible ? " visible" : " hidden") +
         (p.rect ? " " + rect_text(p.clip.value_or(*p.rect)) : "") + (p.focus && p.visible ? " focus" : ""));
  auto it = views_.find(tab);
  // Only a visible placement can carry a view to another window. A hidden one for a window the
  // view is not in is ignored and reported as success, so a late "hide" from the old window cannot
  // hide a view that has moved on.
  if (it != views_.end() && it->second.window != p.window) {
    if (!p.visible) return {};
    if (!window_open_(p.window)) return std::unexpected("no window " + p.window);
    it->second.window = p.window;
  }
  if (it == views_.end()) return std::unexpected("no tab " + std::string(tab));
  it->second.visible = p.visible;
  if (p.rect) {
    auto r = p.clip.value_or(*p.rect);
    // Stored sides are at least 1: a rect of 0 by 0 is kept as 1 by 1, though the recorded line
    // shows it as given. A placement without a rect leaves the former bounds.
    r.w = std::max(r.w, 1.0);
    r.h = std::max(r.h, 1.0);
    it->second.bounds = r;
  }
  return {};
}

// ---- Page pictures ----

namespace {

// Builds just enough of a picture for a reader that takes the size from the header; there are no
// pixels. Sizes are written high byte first, so 800 in two bytes is 03 20. JPEG stores height
// before width, PNG width before height. The literals carry explicit lengths because they contain
// zero bytes, which would otherwise end the string.
std::string fake_picture_header(bool jpeg, uint32_t w, uint32_t h) {
  auto be = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
    return out;
  };
  if (jpeg) return std::string("\xFF\xD8\xFF\xC0\x00\x11\x08", 7) + be(h, 2) + be(w, 2) + std::string(12, '\0');
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be(w, 4) + be(h, 4) + std::string("\x08\x06\0\0\0", 5);
}

}  // namespace

void FakeTabHost::snapshot(std::string_view tab, const browser::SnapshotRequest& request, browser::SnapshotDone done) {
  if (!capabilities_.snapshots) return TabHost::snapshot(tab, request, std::move(done));
  auto it = views_.find(tab);
  // A missing tab is answered at once and leaves no line, whereas a picture is answered later
  // through `post_`.
  if (it == views_.end()) return done(std::unexpected("no tab " + std::string(tab)));
  record("snapshot " + std::string(tab) + (request.full_document ? " full" : " visible") +
         (request.clip ? " clip " + rect_text(*request.clip) : "") +
         (request.width ? fmt::format(" width {}", *request.width) : "") + (request.jpeg ? " jpeg" : " png"));
  if (drop_snapshots_) return;  // `done` goes unanswered with this call
  auto bounds = it->second.bounds.value_or(browser::TabRect{0, 0, 800, 600});
  double w = bounds.w, h = request.full_document ? bounds.h * 3 : bounds.h;
  // The clip is cut to the picture's right and bottom edges: in a view 800 wide, a clip at x 700
  // with width 200 yields 100.
  if (request.clip) {
    w = std::min(request.clip->w, w - request.clip->x);
    h = std::min(request.clip->h, h - request.clip->y);
  }
  if (request.width) {
    // The height has to be scaled before `w` is overwritten, as it needs the old width: 800 by 600
    // at width 400 gives 600 * 400 / 800 = 300. A very flat picture keeps at least one row.
    h = std::max(1.0, std::round(h * *request.width / w));
    w = *request.width;
  }
  browser::SnapshotPicture picture{.bytes = fake_picture_header(request.jpeg, uint32_t(w), uint32_t(h)),
                                   .width = uint32_t(w),
                                   .height = uint32_t(h),
                                   .drawn = it->second.visible};
  // The picture, including whether the view was visible, is settled now; hiding or dropping the
  // view before the task runs does not change the answer.
  post_([done = std::move(done), picture = std::move(picture)] { done(picture); });
}

std::expected<void, std::string> FakeTabHost::copy_picture(std::string_view window, std::string_view png) {
  if (!capabilities_.snapshots) return TabHost::copy_picture(window, png);
  record(fmt::format("copy_picture {} {}", window, png.size()));
  return {};
}

std::vector<browser::TabMediaSample> FakeTabHost::sample_views() const {
  std::vector<browser::TabMediaSample> out;
  // Walks the views rather than the samples, so a view without a sample still gets a default one
  // and a sample whose view is gone is left out.
  for (const auto& [id, view] : views_) {
    auto it = samples_.find(id);
    auto sample = it == samples_.end() ? browser::TabMediaSample{} : it->second;
    sample.tab = id;
    out.push_back(std::move(sample));
  }
  return out;
}

// The state is the view's history, one address a line, then the index of the current entry.
std::optional<std::string> FakeTabHost::view_state(std::string_view tab) const {
  auto it = views_.find(tab);
  if (it == views_.end() || !capabilities_.state_bytes) return std::nullopt;
  std::string out;
  for (const auto& url : it->second.history) out += url + "\n";
  // A view that has loaded nothing gives just "0", which `create_view` reads as no history and so
  // loads the address of its spec.
  return out + std::to_string(it->second.at);
}

void FakeTabHost::set_muted(std::string_view tab, std::optional<bool> audio, std::optional<bool> camera,
                            std::optional<bool> microphone) {
  // Each switch takes one character, "-" meaning left alone: audio on, camera unset and microphone
  // off reads "1-0".
  auto flag = [](std::optional<bool> v) { return v ? (*v ? "1" : "0") : "-"; };
  record("mute " + std::string(tab) + " " + flag(audio) + flag(camera) + flag(microphone));
  auto& sample = samples_[std::string(tab)];
  // Only a capture the sample already has changes state; muting a tab that uses no camera does not
  // make one appear. Audio is recorded but leaves the sample as it was.
  if (camera && sample.camera) sample.camera = *camera ? "muted" : "on";
  if (microphone && sample.microphone) sample.microphone = *microphone ? "muted" : "on";
}

std::expected<void, std::string> FakeTabHost::set_zoom(std::string_view tab, double factor) {
  if (!has_view(tab)) return std::unexpected("no tab " + std::string(tab));
  record(fmt::format("zoom {} {}", tab, factor));
  return {};
}

void FakeTabHost::focus_interface(std::string_view window) { record("focus_interface " + std::string(window)); }

void FakeTabHost::store_cookies(std::string_view tab, browser::CookiesDone done) {
  auto it = views_.find(tab);
  if (!capabilities_.cookies || it == views_.end()) return TabHost::store_cookies(tab, std::move(done));
  // Cookies belong to the store, not the tab, so two tabs with the same store key see the same
  // list. `TEST_cookies` returns a copy and has released the lock before `done` runs, so the
  // callback may call back into the host.
  done(TEST_cookies(it->second.spec.store.key));
}

void FakeTabHost::add_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                                    browser::CookieWriteDone done) {
  auto it = views_.find(tab);
  if (!capabilities_.cookies || it == views_.end())
    return TabHost::add_store_cookies(tab, std::move(cookies), std::move(done));
  record(fmt::format("cookies add {} {}", tab, cookies.size()));
  {
    // The inner block ends the lock before `done` is called; a callback that read `calls()` or the
    // cookies under it would block on the same mutex.
    std::lock_guard lock(calls_mutex_);
    auto& kept = cookies_[it->second.spec.store.key];
    for (auto& cookie : cookies) {
      // Name, domain and path together identify a cookie. An older one with the same three is
      // removed and the new one goes to the end, so the store holds no doubles of what is added
      // here.
      std::erase_if(kept, [&](const browser::CookieRecord& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
      });
      kept.push_back(std::move(cookie));
    }
  }
  done({});
}

void FakeTabHost::delete_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                                       browser::CookieWriteDone done) {
  auto it = views_.find(tab);
  if (!capabilities_.cookies || it == views_.end()) {
    return TabHost::delete_store_cookies(tab, std::move(cookies), std::move(done));
  }
  record(fmt::format("cookies delete {} {}", tab, cookies.size()));
  {
    std::lock_guard lock(calls_mutex_);
    auto& kept = cookies_[it->second.spec.store.key];
    for (const auto& cookie : cookies) {
      // Only the identity counts, so a cookie is deleted even if its value has changed since the
      // caller read it. One that is not in the store is passed over, and `done` still reports
      // success.
      std::erase_if(kept, [&](const browser::CookieRecord& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
      });
    }
  }
  done({});
}

void FakeTabHost::TEST_set_cookies(std::string_view store_key, std::vector<browser::CookieRecord> cookies) {
  std::lock_guard lock(calls_mutex_);
  cookies_[std::string(store_key)] = std::move(cookies);
}

std::vector<browser::CookieRecord> FakeTabHost::TEST_cookies(std::string_view store_key) const {
  std::lock_guard lock(calls_mutex_);
  auto it = cookies_.find(store_key);
  return it == cookies_.end() ? std::vector<browser::CookieRecord>{} : it->second;
}

// ---- PDF, printing and web archives ----

void FakeTabHost::print_pdf(std::string_view tab, const browser::PdfPrintSetup& setup, browser::FileBytesDone done) {
  if (!capabilities_.pdf) return TabHost::print_pdf(tab, setup, std::move(done));
  record(fmt::format("print_pdf {} {}x{} margin {}", tab, setup.width, setup.height, setup.margin));
  // The line is recorded before this check, so a print for a missing tab shows up in `calls()` as
  // well as failing.
  if (!views_.contains(tab)) return done(std::unexpected("no tab " + std::string(tab)));
  if (!pdf_.empty()) return done(pdf_);
  done(std::string(
      "%PDF-1.5\n1 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 >> endobj\n2 0 obj << /Type /Page >> endobj\n%%EOF\n"));
}

void FakeTabHost::save_mhtml(std::string_view tab, browser::FileBytesDone done) {
  if (!capabilities_.mhtml) return TabHost::save_mhtml(tab, std::move(done));
  record("save_mhtml " + std::string(tab));
  if (!views_.contains(tab)) return done(std::unexpected("no tab " + std::string(tab)));
  done(mhtml_.empty() ? std::string("Content-Type: multipart/related; boundary=\"b\"\r\n\r\n--b--\r\n") : mhtml_);
}

std::expected<void, std::string> FakeTabHost::print_dialog(std::string_view tab) {
  if (!capabilities_.pdf) return TabHost::print_dialog(tab);
  record("print_dialog " + std::string(tab));
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  return {};
}

void FakeTabHost::TEST_set_sample(browser::TabMediaSample sample) { samples_[sample.tab] = std::move(sample); }

void FakeTabHost::set_hidden(std::string_view window, const std::vector<std::string>& ids, bool hidden) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
  record("set_hidden " + std::string(window) + " " + list + (hidden ? " true" : " false"));
  for (const auto& id : ids) {
    auto it = views_.find(id);
    // A view that has meanwhile moved to another window keeps its visibility, even when its id is
    // in the list.
    if (it != views_.end() && it->second.window == window) it->second.visible = !hidden;
  }
}

void FakeTabHost::run_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  record("script " + std::string(tab) + " " + std::string(script));
  // Comes before the tab check, so while scripts are held even one for a missing tab waits and
  // later gets the answer given to `TEST_release_scripts`.
  if (hold_scripts_) {
    held_scripts_.push_back(std::move(done));
    return;
  }
  auto it = views_.find(tab);
  if (it == views_.end()) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  auto call = parse_call_line(script);
  if (!call) {
    done(std::optional<std::string>());
    return;
  }
  if (call->nonce != it->second.spec.nonce) {
    done(std::optional<std::string>("\"denied\""));
    return;
  }
  // Answers are JSON text, hence the inner quotes. "queued" is given first and directly, while the
  // result follows as a posted page message, so a caller sees the call accepted before its result
  // arrives.
  done(std::optional<std::string>("\"queued\""));
  if (hold_answers_) return;
  Json value = {{"op", call->op}, {"args", call->args}};
  // An agent page op is named inside the helper's "agent" call; other helper ops by the call itself.
  std::string named = call->args.is_object() && call->args.value("op", Json()).is_string()
                          ? call->args["op"].get<std::string>()
                          : call->op;
  // The canned answer is found by the inner name where there is one: a call "agent" with args
  // {"op":"click"} looks up "click", and a call "scroll" without an inner op looks up "scroll".
  // With no match the echo of the call stays.
  if (auto canned = op_answers_.find(named); canned != op_answers_.end()) value = canned->second;
  // Nonce and id are copied from the call so that the receiver can match the result to its
  // request.
  Json res = {{"n", call->nonce}, {"t", "res"}, {"id", call->id}, {"ok", true}, {"value", value}};
  TEST_post_message(tab, to_compact(res), false);
}

void FakeTabHost::TEST_release_scripts(std::expected<std::optional<std::string>, std::string> answer) {
  // The list is taken out before any callback runs, so a callback that sends another script while
  // holding is still on adds to a fresh list instead of the one being walked. Holding itself stays
  // on until `TEST_hold_scripts(false)`.
  auto held = std::move(held_scripts_);
  held_scripts_.clear();
  for (auto& done : held) done(answer);
}

void FakeTabHost::run_page_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  record("page_script " + std::string(tab) + " " + std::string(script));
  if (!views_.contains(tab)) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  // There is no page: every expression reads as a page without q7's globals.
  done(std::optional<std::string>("\"undefined\""));
}

void FakeTabHost::drop_store(std::string_view key) { record("drop_store " + std::string(key)); }

void FakeTabHost::cancel_download(std::string_view id) { record("cancel_download " + std::string(id)); }

std::expected<void, std::string> FakeTabHost::download_again(std::string_view tab, std::string_view url,
                                                             std::string_view again) {
  // Checked before recording, so a refused request leaves no line, unlike `load` or `move_view`.
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  record("download_again " + std::string(tab) + " " + std::string(url) + " " + std::string(again));
  return {};
}

std::expected<void, std::string> FakeTabHost::move_view(std::string_view tab, std::string_view window) {
  record("move " + std::string(tab) + " " + std::string(window));
  auto it = views_.find(tab);
  if (it == views_.end()) return std::unexpected("no tab " + std::string(tab));
  if (!window_open_(window)) return std::unexpected("no window " + std::string(window));
  it->second.window = std::string(window);
  // The moved view stays hidden in its new window until it is placed or shown there; its bounds
  // and history are kept.
  it->second.visible = false;
  return {};
}

void FakeTabHost::TEST_new_window(std::string_view tab, std::string url, bool user_gesture) {
  post_([this, request = browser::NewWindowRequest{std::string(tab), std::move(url), user_gesture}] {
    if (sink_ != nullptr) sink_->on_new_window(request);
  });
}

void FakeTabHost::TEST_open_dialog(std::string_view tab, browser::PageDialog dialog) {
  // Entered before the event is posted, so the dialog can be answered at once. A page and its
  // pop-up have separate slots, and a second dialog in the same slot takes the place of the first.
  open_dialogs_[{std::string(tab), dialog.popup}] = dialog.id;
  post_([this, tab = std::string(tab), dialog = std::move(dialog)] {
    if (sink_ != nullptr) sink_->page_dialog_opened(tab, dialog);
  });
}

std::expected<void, std::string> FakeTabHost::answer_page_dialog(std::string_view tab, uint64_t id,
                                                                 const browser::DialogAnswer& answer) {
  if (!capabilities_.dialogs) return browser::TabHost::answer_page_dialog(tab, id, answer);
  // The caller gives no pop-up flag, so the slot is found by tab and id rather than by key.
  auto it = std::ranges::find_if(open_dialogs_,
                                 [&](const auto& open) { return open.first.first == tab && open.second == id; });
  if (it == open_dialogs_.end()) {
    return std::unexpected("that dialog is no longer open in tab " + std::string(tab) +
                           " (browser.tabs shows the current one)");
  }
  // Removed before the closing event is posted, so a second answer to the same id gets the error
  // above.
  open_dialogs_.erase(it);
  std::string line = fmt::format("dialog {} {} {}", tab, id, answer.accept ? "accept" : "cancel");
  if (answer.text) line += " text=" + *answer.text;
  if (answer.username) line += " user=" + *answer.username;
  if (answer.files) line += " files=" + fmt::format("{}", fmt::join(*answer.files, ","));
  if (answer.mute) line += " mute";
  record(std::move(line));
  post_([this, tab = std::string(tab), id] {
    if (sink_ != nullptr) sink_->page_dialog_closed(tab, id);
  });
  return {};
}

std::expected<void, std::string> FakeTabHost::pick_color(std::optional<std::string> window,
                                                         std::function<void(std::optional<std::string>)> done) {
  // The outer optional says whether there is a picker at all; the inner one is its answer and may
  // be empty, in which case `done` is called without a colour.
  if (!picked_color_) return browser::TabHost::pick_color(std::move(window), std::move(done));
  record("pick_color " + window.value_or("-"));
  post_([done = std::move(done), colour = *picked_color_] { done(colour); });
  return {};
}

std::optional<browser::TabViewSpec> FakeTabHost::TEST_spec(std::string_view tab) const {
  auto it = views_.find(tab);
  if (it == views_.end()) return std::nullopt;
  return it->second.spec;
}

void FakeTabHost::TEST_page_navigates(std::string_view tab, std::string_view url) {
  navigate(tab, std::string(url), true);
}

void FakeTabHost::TEST_crash(std::string_view tab) {
  // Only the event is sent: the view stays in the table with its history, so it can still be
  // reloaded or dropped.
  report(browser::TabEvent{.kind = browser::TabEventKind::kCrashed, .tab = std::string(tab)});
}

void FakeTabHost::TEST_post_message(std::string_view tab, std::string text, bool main_world) {
  report(browser::TabEvent{.kind = browser::TabEventKind::kPageMessage,
                           .tab = std::string(tab),
                           .text = std::move(text),
                           .main_world = main_world});
}

// ---- Frames ----

bool FakeTabHost::frame_answered(std::string_view tab, std::string_view probe) const {
  return capabilities_.frames && views_.contains(tab) && !probe.empty();
}

void FakeTabHost::call_frame(std::string_view tab, std::string_view probe, std::string_view call,
                             browser::FrameCallDone done) {
  record("frame " + std::string(tab) + " " + std::string(probe) + " " + std::string(call));
  if (!capabilities_.frames) return TabHost::call_frame(tab, probe, call, std::move(done));
  if (!views_.contains(tab)) return done(std::unexpected("no tab " + std::string(tab)));
  auto parsed = parse_json(call);
  // A canned frame answer is looked up by the op inside the call's args. Text that is not JSON
  // skips this and is echoed below with null as its call.
  if (parsed && parsed->is_object() && (*parsed)["args"].is_object() && (*parsed)["args"]["op"].is_string()) {
    auto canned = frame_op_answers_.find((*parsed)["args"]["op"].get<std::string>());
    if (canned != frame_op_answers_.end()) return done(to_compact(Json{{"ok", true}, {"value", canned->second}}));
  }
  done(to_compact(Json{{"ok", true}, {"value", {{"probe", probe}, {"call", parsed ? *parsed : Json()}}}}));
}

void FakeTabHost::evaluate_in_world(std::string_view tab, const std::optional<std::string>& probe,
                                    std::string_view expression, bool page_world, browser::ScriptDone done) {
  record("eval " + std::string(tab) + " " + probe.value_or("main") + " " + (page_world ? "page " : "own ") +
         std::string(expression));
  if (!capabilities_.frames) return TabHost::evaluate_in_world(tab, probe, expression, page_world, std::move(done));
  if (!views_.contains(tab)) return done(std::unexpected("no tab " + std::string(tab)));
  done(to_compact(Json(std::string(expression))));
}

std::expected<std::string, std::string> FakeTabHost::frame_place(std::string_view tab, std::string_view probe) const {
  if (!capabilities_.frames) return TabHost::frame_place(tab, probe);
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  return std::string("0");
}

}  // namespace q7

// ---- Content blocking and page audits ----
namespace q7 {

void FakeTabHost::set_content_rules(const std::filesystem::path& folder, std::vector<browser::ContentRuleList> lists,
                                    browser::ContentFilterChoice choose, browser::ContentRulesDone done) {
  if (!capabilities_.content_filters) {
    browser::TabHost::set_content_rules(folder, std::move(lists), std::move(choose), std::move(done));
    return;
  }
  std::string ids;
  for (const auto& list : lists) ids += (ids.empty() ? "" : ",") + list.id;
  record("content_rules " + ids);
  // Kept before the stall check, so `TEST_filters` already uses the new choice while the round
  // itself is unfinished.
  content_choice_ = std::move(choose);
  if (stall_rules_) {
    stalled_rules_.push_back(std::move(done));
    return;
  }
  // Held loads are let go before `done` runs, so the caller learns of the finished round after
  // they have been released. A stalled round returns above and leaves them waiting.
  load_holds_.release();
  done({});
}

void FakeTabHost::TEST_finish_content_rules() {
  // Emptied first, so a callback that starts another stalled round queues it for the next finish.
  // With no round waiting, the held loads stay held.
  auto rounds = std::exchange(stalled_rules_, {});
  if (rounds.empty()) return;
  load_holds_.release();
  for (auto& done : rounds) done({});
}

void FakeTabHost::hold_page_loads(browser::ContentFilterChoice choose) {
  if (capabilities_.content_filters) load_holds_.begin(std::move(choose));
}

void FakeTabHost::release_page_loads() { load_holds_.release(); }

void FakeTabHost::set_https_upgrade(const browser::HttpsUpgradeSwitches& switches) {
  if (!capabilities_.content_filters) return;
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  };
  record(std::string("https_upgrade ") + (switches.on ? "on" : "off") + " sites=" + joined(switches.off_sites) +
         " stores=" + joined(switches.off_stores));
}

bool FakeTabHost::TEST_filters(std::string_view tab, std::string_view url) const {
  return content_choice_ && content_choice_(tab, url);
}

void FakeTabHost::run_world_script(std::string_view tab, std::string_view world, std::string_view prelude,
                                   std::string_view body, browser::ScriptDone done) {
  if (!capabilities_.audit) {
    browser::TabHost::run_world_script(tab, world, prelude, body, std::move(done));
    return;
  }
  // The prelude and body are neither run nor recorded; a test sees only which world was asked for.
  record("world_script " + std::string(tab) + " " + std::string(world));
  if (!views_.contains(tab)) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  done(std::optional<std::string>(world_answer_));
}

// ---- Native input ----

namespace {

// Appends one word per step to the given start, in the order of the steps. The prefix tells the
// ways of entering text apart: "hi" is " keys:hi" when typed, " insert:hi" when inserted and "
// paste:hi" when pasted. Positions and counts follow @ and #.
std::string fake_native_steps_line(std::string line, const std::vector<browser::NativeInputStep>& steps) {
  using Kind = browser::NativeInputStep::Kind;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Kind::kMove:
        line += fmt::format(" move@{},{}", s.x, s.y);
        break;
      case Kind::kDown:
        line += fmt::format(" down{}#{}@{},{}", s.button, s.count, s.x, s.y);
        break;
      case Kind::kUp:
        line += fmt::format(" up{}#{}@{},{}", s.button, s.count, s.x, s.y);
        break;
      case Kind::kScroll:
        line += fmt::format(" wheel{},{}@{},{}", s.dx, s.dy, s.x, s.y);
        break;
      case Kind::kKey:
        line += fmt::format(" key:{}+{}", s.key, s.modifiers);
        break;
      case Kind::kText:
        line += " keys:" + s.text;
        break;
      case Kind::kInsert:
        line += " insert:" + s.text;
        break;
      case Kind::kPaste:
        line += " paste:" + s.text;
        break;
      case Kind::kRestore:
        line += " restore";
        break;
      case Kind::kChoose:
        line += fmt::format(" choose:{}#{}", s.text, s.count);
        break;
      case Kind::kLend:
        line += " lend";
        break;
      case Kind::kKeepFocus:
        line += " keep-focus";
        break;
    }
  }
  return line;
}

}  // namespace

std::expected<void, std::string> FakeTabHost::native_input(std::string_view tab,
                                                           const std::vector<browser::NativeInputStep>& steps) {
  if (!capabilities_.native_input) return TabHost::native_input(tab, steps);
  // An input for a missing tab fails before anything is recorded, so each "native_input" line
  // stands for steps that were accepted.
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  record(fake_native_steps_line("native_input " + std::string(tab), steps));
  return {};
}

std::expected<void, std::string> FakeTabHost::popup_native_input(std::string_view tab, uint64_t popup,
                                                                 const std::vector<browser::NativeInputStep>& steps) {
  if (!capabilities_.native_input) return TabHost::popup_native_input(tab, popup, steps);
  if (!views_.contains(tab)) return std::unexpected("no tab " + std::string(tab));
  record(fake_native_steps_line("native_input " + std::string(tab) + ".popup" + std::to_string(popup), steps));
  return {};
}

// A later value for the same op replaces the earlier one. Frame calls have their own table, so an
// answer set here does not reach `call_frame`.
void FakeTabHost::TEST_answer_op(std::string op, Json value) { op_answers_[std::move(op)] = std::move(value); }

void FakeTabHost::TEST_answer_frame_op(std::string op, Json value) {
  frame_op_answers_[std::move(op)] = std::move(value);
}

std::expected<void, std::string> FakeTabHost::open_in_other_browser(std::string_view url) {
  if (!other_browser_) return browser::TabHost::open_in_other_browser(url);
  record("other_browser " + std::string(url));
  return {};
}

}  // namespace q7
