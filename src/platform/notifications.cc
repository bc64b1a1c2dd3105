#include "platform/notifications.h"

#include <gio/gio.h>
#include <pthread.h>

#include <future>
#include <map>
#include <thread>

#include "platform/desktop_entry.h"
#include "util/mutex.h"

namespace q7::platform {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 3000;
// Past this many remembered notifications the tables start again, so they stay small however long q7 runs.
constexpr size_t kMaxRemembered = 4096;

std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
  char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result = escaped;
  g_free(escaped);
  return result;
}

struct DesktopNotifier::Impl {
  ActionHandler on_action;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The bus, connected and subscribed on the notifier's thread only, and the record of shown notifications, which
  // `show`, `remove` and the action signal reach from their own threads.
  Mutex mutex;
  GDBusConnection* bus Q7_GUARDED_BY(mutex) = nullptr;
  guint action_subscription Q7_GUARDED_BY(mutex) = 0;
  std::map<int32_t, uint32_t> service_ids Q7_GUARDED_BY(mutex);
  std::map<uint32_t, int32_t> own_ids Q7_GUARDED_BY(mutex);
  std::map<int32_t, Json> extras Q7_GUARDED_BY(mutex);

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `task` on the notifier's thread and waits for it.
  template <class F>
  auto on_thread(F task) -> decltype(task()) {
    using R = decltype(task());
    struct Job {
      F task;
      std::promise<R> done;
    };
    Job job{std::move(task), {}};
    auto answer = job.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->done.set_value(j->task());
          return G_SOURCE_REMOVE;
        },
        &job);
    return answer.get();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(signal, "ActionInvoked") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 service_id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &service_id, &key);
    NotificationActionEvent event;
    {
      MutexLock lock(self->mutex);
      auto own = self->own_ids.find(service_id);
      if (own == self->own_ids.end()) return;
      event.id = own->second;
      if (auto extra = self->extras.find(event.id); extra != self->extras.end()) event.extra = extra->second;
    }
    event.action = g_strcmp0(key, "default") == 0 ? "tap" : key;
    if (self->on_action) self->on_action(event);
  }

  // Connects to the session bus and listens for actions, once; again after the bus went away.
  Result<GDBusConnection*> connect() {
    return on_thread([this]() -> Result<GDBusConnection*> {
      MutexLock lock(mutex);
      if (bus != nullptr && g_dbus_connection_is_closed(bus)) {
        g_dbus_connection_signal_unsubscribe(bus, action_subscription);
        g_object_unref(bus);
        bus = nullptr;
      }
      if (bus == nullptr) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) {
          return std::unexpected(Error{ErrorCode::kUnavailable, take_error(error, "no session bus")});
        }
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
        g_free(address);
        if (bus == nullptr) {
          return std::unexpected(Error{ErrorCode::kUnavailable, take_error(error, "cannot reach the session bus")});
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        action_subscription =
            g_dbus_connection_signal_subscribe(bus, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
      }
      return static_cast<GDBusConnection*>(g_object_ref(bus));
    });
  }

  void remember(int32_t id, uint32_t service_id, const Json& extra) {
    MutexLock lock(mutex);
    if (!service_ids.contains(id) && (service_ids.size() >= kMaxRemembered || own_ids.size() >= kMaxRemembered)) {
      service_ids.clear();
      own_ids.clear();
      extras.clear();
    }
    if (auto old = service_ids.find(id); old != service_ids.end() && old->second != service_id)
      own_ids.erase(old->second);
    service_ids[id] = service_id;
    own_ids[service_id] = id;
    extras[id] = extra;
  }
};

DesktopNotifier::DesktopNotifier(ActionHandler on_action) : impl_(std::make_unique<Impl>()) {
  impl_->on_action = std::move(on_action);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "q7-notify");
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

DesktopNotifier::~DesktopNotifier() {
  impl_->on_thread([impl = impl_.get()] {
    MutexLock lock(impl->mutex);
    if (impl->bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(impl->bus, impl->action_subscription);
      g_object_unref(impl->bus);
      impl->bus = nullptr;
    }
    g_main_loop_quit(impl->loop);
    return true;
  });
  impl_->thread.join();
}

Result<void> DesktopNotifier::show(const DesktopNotification& notification) {
  auto bus = impl_->connect();
  if (!bus) return std::unexpected(bus.error());
  uint32_t replaces = 0;
  {
    MutexLock lock(impl_->mutex);
    if (auto found = impl_->service_ids.find(notification.id); found != impl_->service_ids.end())
      replaces = found->second;
  }
  std::string title = escape_notification_markup(notification.title);
  std::string body = escape_notification_markup(notification.body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  // The installed icon, and the entry the service reads q7's name and icon from (and groups by).
  const std::string app_id(kDesktopAppId);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "q7", replaces, app_id.c_str(), title.c_str(), body.c_str(),
                                       &actions, &hints, -1);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(*bus, kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(*bus);
  if (reply == nullptr) {
    return std::unexpected(
        Error{ErrorCode::kUnavailable, take_error(error, "the notification service did not answer")});
  }
  guint32 service_id = 0;
  g_variant_get(reply, "(u)", &service_id);
  g_variant_unref(reply);
  impl_->remember(notification.id, service_id, notification.extra);
  return {};
}

void DesktopNotifier::remove(const std::vector<int32_t>& ids) {
  std::vector<uint32_t> service_ids;
  {
    MutexLock lock(impl_->mutex);
    for (int32_t id : ids) {
      if (auto found = impl_->service_ids.find(id); found != impl_->service_ids.end())
        service_ids.push_back(found->second);
    }
  }
  if (service_ids.empty()) return;
  auto bus = impl_->connect();
  if (!bus) return;
  for (uint32_t service_id : service_ids) {
    GVariant* reply = g_dbus_connection_call_sync(*bus, kService, kPath, kInterface, "CloseNotification",
                                                  g_variant_new("(u)", service_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_object_unref(*bus);
}

}  // namespace q7::platform
