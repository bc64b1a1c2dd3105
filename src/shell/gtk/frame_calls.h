// Calls into a tab's sub-frames, and scripts in worlds of their own.
//
// The helper runs in every frame. A sub-frame's helper names itself to the host when one of its ancestors
// probes it (a random token the parent's helper posts to the frame's window), then keeps one message pending
// on the "q7frame" channel of the helper's world; the host holds that message's reply and answers it with the
// frame's next call. The call's answer comes back with the frame's next pending message. Only the helper's
// world can post to the channel, so the page's own scripts can neither claim a probe nor answer a call.
//
// Expressions run through the web-process extension: it finds the frame by its place under the top window
// (the path the frame's helper reported) and evaluates in the page's world or in a world made for that one
// call, so an agent's expression never shares the helper's globals.
//
// Threads: main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine/tab_host.h"

namespace q7 {

/// The channel between one tab's view and the helpers of its sub-frames; lives as long as the view.
class FrameCalls {
 public:
  /// Registers the "q7frame" channel in `world` of the view's content manager; only messages carrying
  /// `secret` (the sub-frames' helper's) are taken.
  FrameCalls(WebKitUserContentManager* manager, const char* world, std::string secret);
  ~FrameCalls();
  FrameCalls(const FrameCalls&) = delete;
  FrameCalls& operator=(const FrameCalls&) = delete;

  /// Whether the frame named by `probe` ever answered (its document may have left since).
  bool answered(std::string_view probe) const;
  /// Whether the document of the frame named by `probe` has left (the frame navigated, or the page did).
  bool left(std::string_view probe) const;
  /// The document of the frame at `path` ("0.1"), or of every frame when `main`, has left: its frames and those
  /// inside it are forgotten and the calls they hold fail.
  void document_left(bool main, std::string_view path);
  /// Where the frame named by `probe` sits under the top window ("0.1"), once it answered.
  std::optional<std::string> path_of(std::string_view probe) const;
  /// `call` is the JSON text {op, args}; the frame takes it at once when it waits, else when it next does.
  void call(std::string_view probe, std::string_view call, browser::FrameCallDone done);

 private:
  struct Frame {
    std::string path;
    WebKitScriptMessageReply* waiting = nullptr;  // owned
    JSCContext* context = nullptr;                // owned with `waiting`: its reply values are made there, not
                                                  // in a context (a whole script engine) of our own
    std::deque<std::string> queued;               // calls as JSON text, oldest first
  };
  static void stop_waiting(Frame& frame);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void take(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);
  void send(Frame& frame, std::string call);
  /// The frames `gone` (by their own ids) are forgotten: their probes count as left and their calls fail.
  void forget(const std::vector<std::string>& gone);

  WebKitUserContentManager* manager_;
  std::string secret_;
  std::map<std::string, std::string, std::less<>> probes_;  // probe -> the frame's own id
  std::map<std::string, Frame, std::less<>> frames_;
  struct Pending {
    std::string fid;
    browser::FrameCallDone done;
  };
  std::map<std::string, Pending> calls_;     // by call id
  std::set<std::string, std::less<>> left_;  // probes of frames whose document left
  uint64_t next_id_ = 0;
};

/// Evaluates `expression` in the main frame (no path) or the frame at `path` of the view's page, through the
/// web-process extension; a promise is waited for. `done` gets the JSON text of the value (none for undefined).
void evaluate_in_frame_world(WebKitWebView* view, const std::optional<std::string>& path, std::string_view expression,
                             bool page_world, browser::ScriptDone done);

}  // namespace q7
