// The interface page's channel stream, in the web process: the host sends one end of a socket
// ("q7-channel-stream"), over which it then writes channel messages (terminal output above all) as frames; each
// is handed to the page's channel function as it arrives. Bulk output then crosses from the host to the page as
// bytes on a socket, without a script or an engine message per batch (which put every batch through freshly
// mapped shared memory on both sides). Only pages of the interface's origin get them.
#include "channel_stream_extension.h"

#include <errno.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/gtk/stream_frame.h"

namespace {

namespace stream_frame = q7::shell::stream_frame;
constexpr size_t kFrameHead = stream_frame::kHeadSize;
constexpr std::string_view kInterfacePrefix = "q7app://app/";
// Past this many bytes handed to the page in one go, the main loop gets a turn (painting, input) before the next.
constexpr size_t kBytesPerTurn = 1024 * 1024;

bool shows_interface(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return uri != nullptr && std::string_view(uri).starts_with(kInterfacePrefix);
}

// One stream from the host: the frame being read and the page it goes to.
struct ChannelStream {
  WebKitWebPage* page = nullptr;  // held
  int fd = -1;
  unsigned char head[kFrameHead] = {};
  size_t head_read = 0;
  std::string body;
  size_t body_read = 0;
  bool in_body = false;
};

void deliver_frame(WebKitWebPage* page, uint8_t kind, int64_t id, std::string& body) {
  if (!shows_interface(page)) return;
    // The main frame's own context is where the interface keeps its channels; no newer call reaches it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  JSCContext* context = frame != nullptr ? webkit_frame_get_js_context(frame) : nullptr;
  if (context == nullptr) return;
  JSCValue* function = jsc_context_get_value(context, "__q7_chan");
  if (jsc_value_is_function(function)) {
    JSCValue* message = nullptr;
    if (kind == stream_frame::kText) {
      message = jsc_value_new_object(context, nullptr, nullptr);
      JSCValue* type = jsc_value_new_string(context, "data");
      GBytes* bytes = g_bytes_new_static(body.data(), body.size());
      JSCValue* data = jsc_value_new_string_from_bytes(context, bytes);
      jsc_value_object_set_property(message, "type", type);
      jsc_value_object_set_property(message, "data", data);
      g_object_unref(data);
      g_bytes_unref(bytes);
      g_object_unref(type);
    } else {
      message = jsc_value_new_from_json(context, body.c_str());
    }
    JSCValue* number = jsc_value_new_number(context, static_cast<double>(id));
    if (message != nullptr) {
      JSCValue* result =
          jsc_value_function_call(function, JSC_TYPE_VALUE, number, JSC_TYPE_VALUE, message, G_TYPE_NONE);
      if (result != nullptr) g_object_unref(result);
      g_object_unref(message);
    }
    g_object_unref(number);
    jsc_context_clear_exception(context);
  }
  g_object_unref(function);
  g_object_unref(context);
}

// Reads what the socket holds and hands on every frame completed; false once the host's end is gone.
bool read_frames(ChannelStream& stream) {
  size_t delivered = 0;
  while (delivered < kBytesPerTurn) {
    ssize_t n = 0;
    if (!stream.in_body) {
      n = ::read(stream.fd, stream.head + stream.head_read, kFrameHead - stream.head_read);
    } else {
      n = ::read(stream.fd, stream.body.data() + stream.body_read, stream.body.size() - stream.body_read);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    if (!stream.in_body) {
      stream.head_read += static_cast<size_t>(n);
      if (stream.head_read < kFrameHead) continue;
      stream.body.assign(stream_frame::read_head(stream.head).length, '\0');
      stream.body_read = 0;
      stream.in_body = true;
    } else {
      stream.body_read += static_cast<size_t>(n);
    }
    if (stream.body_read < stream.body.size()) continue;
    auto head = stream_frame::read_head(stream.head);
    std::string body = std::move(stream.body);
    stream.body = std::string();
    stream.in_body = false;
    stream.head_read = 0;
    delivered += body.size();
    deliver_frame(stream.page, head.kind, head.id, body);
  }
  return true;
}

gboolean on_stream_readable(gint, GIOCondition, gpointer data) {
  return read_frames(*static_cast<ChannelStream*>(data)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void drop_stream(gpointer data) {
  auto* stream = static_cast<ChannelStream*>(data);
  ::close(stream->fd);
  g_object_unref(stream->page);
  delete stream;
}

}  // namespace

bool take_channel_stream(WebKitWebPage* page, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != "q7-channel-stream") return false;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  const bool taken = fd >= 0 && shows_interface(page) && g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  if (taken) {
    auto* stream = new ChannelStream;
    stream->page = WEBKIT_WEB_PAGE(g_object_ref(page));
    stream->fd = fd;
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                       on_stream_readable, stream, drop_stream);
  } else if (fd >= 0) {
    ::close(fd);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("q7-channel-stream", g_variant_new_boolean(taken)));
  return true;
}
