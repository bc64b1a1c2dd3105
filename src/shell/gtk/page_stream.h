// The host's end of a channel stream to the interface page's web process (see web_process_extension.cc): channel
// messages as frames on a socket, the page's extension handing each to the page's channel function. The stream is
// offered once the page has loaded; until the extension has taken it, messages wait so that none overtakes
// another, and a stream that was refused or broke hands its messages back for the script road.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace q7::shell {

class PageStream {
 public:
  enum class Kind : uint8_t { kText = 0, kJson = 1 };
  /// Where a message goes when the stream cannot take it: the script road.
  using Fallback = std::function<void(int64_t id, Kind kind, std::string body)>;

  PageStream(WebKitWebView* view, Fallback fallback) : view_(view), fallback_(std::move(fallback)) {}
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  /// Offers a new stream to the page's extension when none is open or on offer (after the page loaded).
  void offer();
  /// Sends one message on channel `id`, or hands it to the fallback when no stream is open or on offer.
  /// Main thread only.
  void send(int64_t id, Kind kind, std::string body);

 private:
  enum class State { kNone, kOffered, kOpen };
  struct Frame {
    int64_t id;
    Kind kind;
    std::string body;
  };
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  void opened(bool taken);
  void write_frame(int64_t id, Kind kind, std::string_view body);
  void flush_out();
  void close_stream();

  WebKitWebView* view_;
  Fallback fallback_;
  State state_ = State::kNone;
  int fd_ = -1;
  std::deque<Frame> waiting_;  // sent while the offer is under way
  std::string out_;            // bytes the socket did not take yet
  guint write_watch_ = 0;
  // The offer's reply may come after this stream is gone: it finds the stream through this cell.
  struct Cell {
    PageStream* stream;
  };
  Cell* cell_ = nullptr;
};

}  // namespace q7::shell
