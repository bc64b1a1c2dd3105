#include "shell/gtk/frame_calls.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/glib_error.h"
#include "util/json.h"

namespace q7 {
namespace {

// Past these the oldest knowledge is dropped: a page that keeps making frames cannot grow the tables.
constexpr size_t kMostProbes = 512;
constexpr size_t kMostFrames = 256;
constexpr std::string_view kDocumentLeft = "the frame's document changed or went away — take a new snapshot";

std::string text_field(const Json& message, const char* key) {
  return message.contains(key) && message[key].is_string() ? message[key].get<std::string>() : std::string();
}

// Compared in time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < secret.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return differ == 0;
}

struct FrameEval {
  browser::ScriptDone done;
};

void on_frame_eval_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FrameEval> eval(static_cast<FrameEval*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (reply == nullptr) {
    std::string why = take_gerror_text(error, "the page did not answer");
    eval->done(std::unexpected(why));
    return;
  }
  GVariant* body = webkit_user_message_get_parameters(reply);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(bs)"))) {
    g_object_unref(reply);
    eval->done(std::unexpected(std::string("the page did not answer")));
    return;
  }
  gboolean ok = FALSE;
  const char* text = nullptr;
  g_variant_get(body, "(b&s)", &ok, &text);
  std::string value = text != nullptr ? text : "";
  g_object_unref(reply);
  if (!ok) {
    eval->done(std::unexpected(value));
    return;
  }
  eval->done(value.empty() ? std::optional<std::string>() : std::optional<std::string>(std::move(value)));
}

}  // namespace

FrameCalls::FrameCalls(WebKitUserContentManager* manager, const char* world, std::string secret)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))), secret_(std::move(secret)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "q7frame", world);
  g_signal_connect(manager_, "script-message-with-reply-received::q7frame", G_CALLBACK(on_message), this);
}

FrameCalls::~FrameCalls() {
  g_signal_handlers_disconnect_by_data(manager_, this);
  for (auto& [fid, frame] : frames_) stop_waiting(frame);
  auto calls = std::move(calls_);
  for (auto& [id, pending] : calls) pending.done(std::unexpected(std::string("the page went away")));
  g_object_unref(manager_);
}

bool FrameCalls::answered(std::string_view probe) const { return probes_.find(probe) != probes_.end() || left(probe); }

bool FrameCalls::left(std::string_view probe) const { return left_.find(probe) != left_.end(); }

void FrameCalls::document_left(bool main, std::string_view path) {
  auto inside = [&](const std::string& at) {
    return main || at == path || (at.size() > path.size() && at.starts_with(path) && at[path.size()] == '.');
  };
  std::vector<std::string> gone;
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (!inside(it->second.path)) {
      ++it;
      continue;
    }
    stop_waiting(it->second);
    gone.push_back(it->first);
    it = frames_.erase(it);
  }
  forget(gone);
}

void FrameCalls::forget(const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  auto was = [&](const std::string& fid) { return std::ranges::find(gone, fid) != gone.end(); };
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (!was(it->second)) {
      ++it;
      continue;
    }
    if (left_.size() >= kMostProbes) left_.clear();
    left_.insert(it->first);
    it = probes_.erase(it);
  }
  std::vector<browser::FrameCallDone> failed;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (!was(it->second.fid)) {
      ++it;
      continue;
    }
    failed.push_back(std::move(it->second.done));
    it = calls_.erase(it);
  }
  for (auto& done : failed) done(std::unexpected(std::string(kDocumentLeft)));
}

std::optional<std::string> FrameCalls::path_of(std::string_view probe) const {
  auto named = probes_.find(probe);
  if (named == probes_.end()) return std::nullopt;
  auto frame = frames_.find(named->second);
  if (frame == frames_.end()) return std::nullopt;
  return frame->second.path;
}

void FrameCalls::call(std::string_view probe, std::string_view call, browser::FrameCallDone done) {
  if (left(probe)) {
    done(std::unexpected(std::string(kDocumentLeft)));
    return;
  }
  auto named = probes_.find(probe);
  auto frame = named == probes_.end() ? frames_.end() : frames_.find(named->second);
  if (frame == frames_.end()) {
    done(std::unexpected(std::string("the frame has not answered")));
    return;
  }
  auto parsed = parse_json(call);
  if (!parsed || !parsed->is_object()) {
    done(std::unexpected(std::string("bad frame call")));
    return;
  }
  auto id = "c" + std::to_string(++next_id_);
  (*parsed)["id"] = id;
  calls_[id] = Pending{named->second, std::move(done)};
  send(frame->second, to_compact(*parsed));
}

void FrameCalls::send(Frame& frame, std::string call) {
  if (frame.waiting == nullptr) {
    frame.queued.push_back(std::move(call));
    return;
  }
  JSCValue* value = jsc_value_new_string(frame.context, call.c_str());
  webkit_script_message_reply_return_value(frame.waiting, value);
  g_object_unref(value);
  stop_waiting(frame);
}

void FrameCalls::stop_waiting(Frame& frame) {
  if (frame.waiting != nullptr) webkit_script_message_reply_unref(frame.waiting);
  if (frame.context != nullptr) g_object_unref(frame.context);
  frame.waiting = nullptr;
  frame.context = nullptr;
}

gboolean FrameCalls::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<FrameCalls*>(data);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw != nullptr ? raw : "";
    g_free(raw);
  }
  self->take(text, value != nullptr ? jsc_value_get_context(value) : nullptr, reply);
  return TRUE;
}

void FrameCalls::take(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply) {
  auto message = parse_json(text);
  auto fid = message && message->is_object() ? text_field(*message, "fid") : std::string();
  auto kind = message && message->is_object() ? text_field(*message, "k") : std::string();
  auto secret = message && message->is_object() ? text_field(*message, "n") : std::string();
  bool sealed = same_secret(secret, secret_);
  if (!sealed || context == nullptr || fid.empty() || fid.size() > 64 ||
      (kind != "hello" && kind != "wait" && kind != "bye")) {
    webkit_script_message_reply_return_error_message(reply, "not taken");
    return;
  }
  if (kind == "bye") {
    // The frame's document is going: what it holds fails now rather than at its time-out.
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (auto it = frames_.find(fid); it != frames_.end()) {
      stop_waiting(it->second);
      frames_.erase(it);
    }
    forget({fid});
    return;
  }
  if (!frames_.contains(fid) && frames_.size() >= kMostFrames) {
    // Forget a frame that is not waiting, or failing that any frame: its helper stops hearing from the host.
    auto idle = std::ranges::find_if(frames_, [](const auto& f) { return f.second.waiting == nullptr; });
    auto gone = idle != frames_.end() ? idle : frames_.begin();
    stop_waiting(gone->second);
    std::erase_if(probes_, [&](const auto& p) { return p.second == gone->first; });
    frames_.erase(gone);
  }
  auto& frame = frames_[fid];
  if (kind == "hello") {
    auto probe = text_field(*message, "probe");
    if (!probe.empty()) {
      if (probes_.size() >= kMostProbes) probes_.clear();
      probes_[probe] = fid;
    }
    frame.path = text_field(*message, "path");
    JSCValue* none = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return;
  }
  // The answer to the frame's last call rides on its next wait.
  if (auto id = text_field(*message, "id"); !id.empty()) {
    if (auto it = calls_.find(id); it != calls_.end()) {
      auto done = std::move(it->second.done);
      calls_.erase(it);
      auto ok = message->find("ok");
      Json envelope = {{"ok", ok != message->end() && ok->is_boolean() && ok->get<bool>()}};
      if (envelope["ok"] == true) {
        envelope["value"] = message->contains("value") ? (*message)["value"] : Json();
      } else {
        envelope["error"] = text_field(*message, "error");
      }
      done(to_compact(envelope));
    }
  }
  stop_waiting(frame);
  frame.waiting = webkit_script_message_reply_ref(reply);
  frame.context = JSC_CONTEXT(g_object_ref(context));
  if (!frame.queued.empty()) {
    auto next = std::move(frame.queued.front());
    frame.queued.pop_front();
    send(frame, std::move(next));
  }
}

void evaluate_in_frame_world(WebKitWebView* view, const std::optional<std::string>& path, std::string_view expression,
                             bool page_world, browser::ScriptDone done) {
  GVariant* body =
      g_variant_new("(sbs)", path.value_or("").c_str(), page_world ? TRUE : FALSE, std::string(expression).c_str());
  auto* eval = new FrameEval{std::move(done)};
  webkit_web_view_send_message_to_page(view, webkit_user_message_new("q7-frame-eval", body), nullptr,
                                       on_frame_eval_reply, eval);
}

}  // namespace q7
