// The host's end of a channel stream to the interface page's web process (see web_process_extension.cc): channel
// messages as frames on a socket, the page's extension handing each to the page's channel function. The stream is
// offered once the page has loaded; until the extension has taken it, messages wait so that none overtakes
// another, and a stream that was refused or broke hands its messages back for the script road.
//
// Threads: the main thread, except `write_now_or_wait`, which any thread may call: a terminal's output then goes
// from its own thread to the socket without waiting for a turn of the main loop.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "shell/gtk/stream_frame.h"
#include "util/mutex.h"

namespace q7::shell {

class PageStream {
 public:
  enum class Kind : uint8_t { kText = stream_frame::kText, kJson = stream_frame::kJson };
  /// Where a message goes when the stream cannot take it: the script road.
  using Fallback = std::function<void(int64_t id, Kind kind, std::string body)>;

  PageStream(WebKitWebView* view, Fallback fallback) : view_(view), fallback_(std::move(fallback)) {}
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  /// Offers a new stream to the page's extension when none is open or on offer (after the page loaded).
  void offer();
  /// Sends one message on channel `id`, or hands it to the fallback when no stream is open or on offer.
  void send(int64_t id, Kind kind, std::string body);
  /// Whether the view shows the interface page: set once it has loaded, cleared when another load starts. Only
  /// while it does are messages written from other threads.
  void set_interface_shown(bool shown);
  /// Any thread. Writes the message now when the stream is open, the view shows the interface and no message
  /// before it waits on the main thread. Otherwise answers false and counts the message as waiting: the caller
  /// hands it to `send` on the main thread and calls `waited` after, and until then later messages wait too, so
  /// that none overtakes another.
  bool write_now_or_wait(int64_t id, Kind kind, std::string_view body);
  void waited();
  /// Any thread: whether a message counted by `write_now_or_wait` still waits for the main thread.
  bool waits_on_main();
  /// Ends the stream for good (its window goes); later messages go to the fallback.
  void shut();

 private:
  enum class State { kNone, kOffered, kOpen, kShut };
  struct Frame {
    int64_t id;
    Kind kind;
    std::string body;
  };
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  void opened(bool taken);
  void write_frame(int64_t id, Kind kind, std::string_view body) Q7_REQUIRES(mutex_);
  void flush_out() Q7_REQUIRES(mutex_);
  void close_stream() Q7_REQUIRES(mutex_);

  WebKitWebView* view_;
  Fallback fallback_;
  // Guards what follows: the main thread and the threads of `write_now_or_wait` share it.
  Mutex mutex_;
  State state_ Q7_GUARDED_BY(mutex_) = State::kNone;
  int fd_ Q7_GUARDED_BY(mutex_) = -1;
  std::deque<Frame> waiting_ Q7_GUARDED_BY(mutex_);  // sent while the offer is under way
  std::string out_ Q7_GUARDED_BY(mutex_);            // bytes the socket did not take yet
  guint write_watch_ Q7_GUARDED_BY(mutex_) = 0;
  bool interface_shown_ Q7_GUARDED_BY(mutex_) = false;
  size_t waiting_on_main_ Q7_GUARDED_BY(mutex_) = 0;
  // The offer's reply may come after this stream is gone: it finds the stream through this cell.
  struct Cell {
    PageStream* stream;
  };
  Cell* cell_ Q7_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace q7::shell
