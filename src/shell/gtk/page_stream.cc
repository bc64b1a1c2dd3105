#include "shell/gtk/page_stream.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace q7::shell {
namespace {

// Room for a few terminal batches, so that the host rarely waits on the page's process to read.
constexpr int kStreamSendBuffer = 4 * 1024 * 1024;

}  // namespace

PageStream::~PageStream() { shut(); }

void PageStream::shut() {
  MutexLock lock(mutex_);
  close_stream();
  state_ = State::kShut;
  if (cell_ != nullptr) cell_->stream = nullptr;
  cell_ = nullptr;
}

void PageStream::offer() {
  MutexLock lock(mutex_);
  if (state_ != State::kNone) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
  if (!g_unix_set_fd_nonblocking(ends[0], TRUE, nullptr)) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  fd_ = ends[0];
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // owns the page's end from here
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list("q7-channel-stream", nullptr, fds);
  g_object_unref(fds);
  state_ = State::kOffered;
  cell_ = new Cell{this};
  webkit_web_view_send_message_to_page(view_, message, nullptr, on_reply, cell_);
}

void PageStream::on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* cell = static_cast<Cell*>(data);
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool taken = false;
  if (reply != nullptr) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    taken = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) &&
            g_variant_get_boolean(parameters);
    g_object_unref(reply);
  }
  if (cell->stream != nullptr) cell->stream->opened(taken);
  delete cell;
}

void PageStream::opened(bool taken) {
  // In order: on the stream while it stays open, by script otherwise. What waited goes out before the lock is let
  // go, so that no message written from another thread overtakes it.
  std::deque<Frame> refused;
  {
    MutexLock lock(mutex_);
    cell_ = nullptr;
    if (taken && state_ == State::kOffered) {
      state_ = State::kOpen;
    } else {
      close_stream();
    }
    while (!waiting_.empty() && state_ == State::kOpen) {
      write_frame(waiting_.front().id, waiting_.front().kind, waiting_.front().body);
      if (state_ == State::kOpen) waiting_.pop_front();  // otherwise the page's end went away: by script
    }
    refused.swap(waiting_);
  }
  for (Frame& frame : refused) fallback_(frame.id, frame.kind, std::move(frame.body));
}

void PageStream::send(int64_t id, Kind kind, std::string body) {
  {
    MutexLock lock(mutex_);
    if (state_ == State::kOffered) {
      waiting_.push_back(Frame{id, kind, std::move(body)});
      return;
    }
    if (state_ == State::kOpen && body.size() <= std::numeric_limits<uint32_t>::max()) {
      write_frame(id, kind, body);
      if (state_ == State::kOpen) return;
      // The page's end went away: the message takes the script road.
    }
  }
  fallback_(id, kind, std::move(body));
}

void PageStream::set_interface_shown(bool shown) {
  MutexLock lock(mutex_);
  interface_shown_ = shown;
}

bool PageStream::write_now_or_wait(int64_t id, Kind kind, std::string_view body) {
  MutexLock lock(mutex_);
  if (state_ == State::kOpen && interface_shown_ && waiting_on_main_ == 0 && waiting_.empty() &&
      body.size() <= std::numeric_limits<uint32_t>::max()) {
    write_frame(id, kind, body);
    if (state_ == State::kOpen) return true;
  }
  ++waiting_on_main_;
  return false;
}

void PageStream::waited() {
  MutexLock lock(mutex_);
  if (waiting_on_main_ > 0) --waiting_on_main_;
}

bool PageStream::waits_on_main() {
  MutexLock lock(mutex_);
  return waiting_on_main_ > 0;
}

void PageStream::write_frame(int64_t id, Kind kind, std::string_view body) {
  char head[stream_frame::kHeadSize];
  stream_frame::write_head(head, {static_cast<uint8_t>(kind), id, static_cast<uint32_t>(body.size())});
  if (!out_.empty()) {
    out_.append(head, sizeof head);
    out_.append(body);
    return;
  }
  iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  size_t sent = 0;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      close_stream();
      return;
    }
    sent = static_cast<size_t>(n);
    break;
  }
  const size_t total = sizeof head + body.size();
  if (sent == total) return;
  // The rest waits for the socket: the frame is kept whole from where the socket stopped. The watch may be added
  // from any thread; it runs on the main loop.
  if (sent < sizeof head) out_.append(head + sent, sizeof head - sent);
  out_.append(body.substr(sent > sizeof head ? sent - sizeof head : 0));
  write_watch_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
}

gboolean PageStream::on_writable(gint, GIOCondition, gpointer data) {
  auto* stream = static_cast<PageStream*>(data);
  MutexLock lock(stream->mutex_);
  stream->flush_out();
  if (!stream->out_.empty()) return G_SOURCE_CONTINUE;
  stream->write_watch_ = 0;
  return G_SOURCE_REMOVE;
}

void PageStream::flush_out() {
  while (!out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The page's process is gone: nothing left to deliver to. Removing the watch is up to the caller's return.
      write_watch_ = 0;
      close_stream();
      return;
    }
    out_.erase(0, static_cast<size_t>(n));
  }
}

void PageStream::close_stream() {
  if (write_watch_ != 0) g_source_remove(write_watch_);
  write_watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
  if (state_ != State::kShut) state_ = State::kNone;
}

}  // namespace q7::shell
