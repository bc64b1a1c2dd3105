/*
 * Turns text lines into calls on the application and the shell, and what comes back into JSON
 * lines. `handle` parses a line and either builds a page call from it or passes it to `control`;
 * both finish by writing through `answer` and then running `done`, in that order, so a caller that
 * waits for `done` finds the answer already written. Replies may come later and from another
 * thread. Channel messages and events share the same output function and can appear between a
 * line's arrival and its answer.
 */
#include "app/line_driver.h"

#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/written_answer.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// Channel messages of one command line's {"$chan":N} argument.
class LineChannel final : public Channel {
 public:
  LineChannel(Json id, std::string window, LineDriver::Output output)
      : id_(std::move(id)), window_(std::move(window)), output_(std::move(output)) {}
  bool send(const OrderedJson& message) override {
    output_("{\"chan\":" + to_compact(id_) + ",\"win\":" + to_compact(Json(window_)) +
            ",\"data\":" + answer_to_text(message) + "}");
    return true;
  }
  bool send_bytes(std::string_view bytes) override {
    output_("{\"chan\":" + to_compact(id_) + ",\"win\":" + to_compact(Json(window_)) + ",\"bytes\":\"" +
            base64_encode(bytes) + "\"}");
    return true;
  }

 private:
  Json id_;
  std::string window_;
  // A copy of its own, so a channel kept by a long-running command does not depend on the driver.
  LineDriver::Output output_;
};

// A missing member and one that is not a string both read as empty, so callers treat `"win":7`
// like no window at all and fall back to their default.
std::string text_member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The line with ill-formed UTF-8 and raw control characters in strings replaced by U+FFFD (its lone surrogate
// escapes were replaced before the first read): enough to read the id of a line the strict reader refused, so
// that its error answer still names it.
std::string repaired_line(std::string_view line) {
  const std::string text = to_valid_utf8(line);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Escaped quotes do not reach this test, because the escape step below copies them together
    // with their backslash. In `"a\"b"` only the first and last quotes flip the state.
    if (c == '"') in_string = !in_string;
    // Control characters outside strings stay as they are: tabs and the like are legal white space
    // there.
    if (in_string && static_cast<unsigned char>(c) < 0x20) {
      out += "\\ufffd";
      continue;
    }
    out += c;
    if (in_string && c == '\\' && i + 1 < text.size()) out += text[++i];  // an escape, "\\" and "\"" among them
  }
  return out;
}

// The id of a line that is no valid JSON, when a repaired copy tells it; null otherwise.
Json id_of_refused_line(std::string_view line) {
  // The repaired copy serves the id alone; the command in it is not run. A line broken in some
  // other way fails here again and is answered with a null id.
  auto repaired = parse_json(repaired_line(line));
  if (!repaired || !repaired->is_object()) return nullptr;
  return repaired->value("id", Json(nullptr));
}

}  // namespace

void LineDriver::answer(const Json& id, const CommandResult& result) {
  if (result) {
    // A listing's answer is megabytes: the line is put together once, in a buffer of its final size.
    std::string id_text = to_compact(id);
    std::string line;
    // The fixed text around the id and the answer takes 13 characters, which the 16 covers. Only
    // an answer held as binary has its size counted in; for others the string grows as needed.
    line.reserve(id_text.size() + 16 + (result->is_binary() ? result->get_binary().size() : 0));
    line += "{\"id\":";
    line += id_text;
    line += ",\"ok\":";
    append_answer_text(line, *result);
    line += '}';
    output_(line);
  } else {
    output_("{\"id\":" + to_compact(id) + ",\"err\":" + to_compact(Json(result.error())) + "}");
  }
}

void LineDriver::event(std::string_view window, std::string_view event, const OrderedJson& payload) {
  output_("{\"event\":" + to_compact(Json(std::string(event))) + ",\"win\":" + to_compact(Json(std::string(window))) +
          ",\"payload\":" + answer_to_text(payload) + "}");
}

void LineDriver::handle(std::string_view raw_line, std::function<void()> done) {
  // A lone surrogate escape (a page's string cut inside an emoji) is read as U+FFFD, as the endpoint reads it.
  auto replaced = with_lone_surrogates_replaced(raw_line);
  // `line` may view the text held by `replaced`, which therefore has to stay alive until the end
  // of this method.
  const std::string_view line = replaced ? std::string_view(*replaced) : raw_line;
  auto request = parse_json(line);
  // The object check must come before the `value` and `contains` reads below, since `value` throws
  // on anything but an object.
  if (!request || !request->is_object()) {
    answer(request ? Json(nullptr) : id_of_refused_line(line),
           std::unexpected("bad input line: " + (request ? std::string("not a JSON object") : request.error().text())));
    return done();
  }
  Json id = request->value("id", Json(nullptr));
  // The mere presence of "ctl" decides, even beside a "cmd"; an empty one ends as an unknown
  // control line.
  if (request->contains("ctl")) return control(id, *request, done);
  std::string name = text_member(*request, "cmd");
  if (name.empty()) {
    answer(id, std::unexpected(std::string("bad input line: neither \"cmd\" nor \"ctl\"")));
    return done();
  }
  std::string window = text_member(*request, "win");
  if (window.empty()) window = "main";
  // Presence counts here, not content: `"origin":""` is passed on as an empty origin instead of
  // becoming the interface's, so a foreign page can be played.
  std::string origin = request->contains("origin") ? text_member(*request, "origin") : std::string(kInterfaceOrigin);
  PageCall call{window, origin, name, request->value("args", Json::object()), nullptr};
  // The arguments as written too, as the window shell keeps them.
  if (auto written = parse_ordered_json(line); written && written->contains("args")) {
    call.written_args = std::make_shared<const OrderedJson>(std::move((*written)["args"]));
  }
  auto output = output_;
  // Captures copies and not `this`, as commands may open channels and write to them after this
  // method has returned. An argument without "$chan" gives no channel.
  call.channel = [window, output](const Json& value) -> std::shared_ptr<Channel> {
    if (!value.is_object() || !value.contains("$chan")) return nullptr;
    return std::make_shared<LineChannel>(value["$chan"], window, output);
  };
  // The reply holds `this`, so the driver has to outlive the calls still unanswered.
  app_.on_page_call(std::move(call), [this, id, done](CommandResult result) {
    answer(id, result);
    done();
  });
}

// `id`, `request` and `done` are references into the caller's frame. The branches that answer
// later (wait, scheme, eval, snapshot) therefore capture copies of what they need and read
// `request` before they return.
void LineDriver::control(const Json& id, const Json& request, const std::function<void()>& done) {
  std::string op = text_member(request, "ctl");
  std::string window = text_member(request, "win");
  if (window.empty()) window = "main";
  auto ok = [this, id, done] {
    answer(id, Json(nullptr));
    done();
  };
  auto fail = [this, id, done](std::string text) {
    answer(id, std::unexpected(std::move(text)));
    done();
  };
  if (op == "open_window") {
    WindowOptions options;
    options.label = text_member(request, "label");
    options.page = request.contains("page") ? text_member(request, "page") : "index.html";
    options.width = 1280;
    options.height = 820;
    auto opened = app_.open_window(options);
    return opened ? ok() : fail(opened.error().text());
  }
  if (op == "close_window") {
    // Without a label the window of the line is closed, which is "main" when "win" is missing too.
    std::string label = text_member(request, "label");
    if (label.empty()) label = window;
    if (!shell_.has_window(label)) return fail("no window " + label);
    shell_.close_window(label);
    return ok();
  }
  if (op == "focus") {
    if (!shell_.has_window(window)) return fail("no window " + window);
    shell_.focus_window(window);
    return ok();
  }
  if (op == "drop") {
    std::vector<std::string> paths;
    if (auto found = request.find("paths"); found != request.end() && found->is_array()) {
      for (const auto& path : *found) {
        // Entries that are not texts are skipped; a missing list still delivers a drop, with no
        // paths.
        if (path.is_string()) paths.push_back(path.get<std::string>());
      }
    }
    app_.on_files_dropped(window, paths);
    return ok();
  }
  if (op == "advance_clock") {
    TEST_advance_clock(std::chrono::milliseconds(request.value("ms", int64_t{0})));
    return ok();
  }
  if (op == "wait") {
    // `ok` itself is the delayed task, so both the answer and `done` come only after the wait.
    spawn_after(std::chrono::milliseconds(request.value("ms", int64_t{0})), ok);
    return;
  }
  if (op == "second_launch") {
    std::vector<std::string> args;
    if (auto found = request.find("args"); found != request.end() && found->is_array()) {
      for (const auto& arg : *found) {
        if (arg.is_string()) args.push_back(arg.get<std::string>());
      }
    }
    app_.on_second_launch(args, text_member(request, "cwd"));
    return ok();
  }
  if (op == "scheme") {
    auto handler = shell_.scheme_handler(text_member(request, "scheme"));
    if (!handler) return fail("no scheme " + text_member(request, "scheme"));
    SchemeRequest played{window, text_member(request, "method"), text_member(request, "uri"), {}};
    if (played.method.empty()) played.method = "GET";
    if (auto found = request.find("headers"); found != request.end() && found->is_object()) {
      for (const auto& [name, value] : found->items()) {
        if (value.is_string()) played.headers.emplace_back(name, value.get<std::string>());
      }
    }
    // Shared by the copies of the callback: should the handler respond twice, only the first
    // response writes an answer and runs `done`.
    auto once = std::make_shared<std::once_flag>();
    handler(std::move(played), [this, id, done, once](SchemeResponse response) {
      std::call_once(*once, [&] {
        OrderedJson headers = OrderedJson::object();
        // A header name that occurs twice keeps its last value, as the object holds one value per
        // name.
        for (const auto& [name, value] : response.headers) headers[name] = value;
        OrderedJson out = OrderedJson::object();
        out["status"] = response.status;
        out["headers"] = std::move(headers);
        // Base64, because a body can be arbitrary bytes, which a JSON string cannot carry.
        out["body"] = base64_encode(response.body);
        answer(id, out);
        done();
      });
    });
    return;
  }
  if (op == "menu") {
    auto shown = shell_.shown_menu(window);
    answer(id, shown ? *shown : Json(nullptr));
    return done();
  }
  if (op == "keys") {
    auto pressed = shell_.press_keys(window, text_member(request, "keys"));
    return pressed ? ok() : fail(pressed.error().text());
  }
  if (op == "labels") {
    answer(id, Json(shell_.window_labels()));
    return done();
  }
  if (op == "eval") {
    shell_.eval(window, text_member(request, "js"), [this, id, done](Result<Json> result) {
      if (result)
        answer(id, *result);
      else
        answer(id, std::unexpected(result.error().text()));
      done();
    });
    return;
  }
  if (op == "snapshot") {
    std::string path = text_member(request, "path");
    shell_.snapshot(window, [this, id, done, path](Result<std::string> png) {
      if (!png) {
        // Either the picture or the writing of the file can fail; on success the answer is the
        // PNG's size in bytes.
        answer(id, std::unexpected(png.error().text()));
      } else if (auto written = atomic_write_file(path, *png); !written) {
        answer(id, std::unexpected(written.error().text()));
      } else {
        answer(id, Json(png->size()));
      }
      done();
    });
    return;
  }
  // Also reached when "ctl" is not a text, with an empty name in the message.
  fail("unknown control line: " + op);
}

}  // namespace q7
