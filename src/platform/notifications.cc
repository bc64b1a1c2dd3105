#include "platform/notifications.h"

#include <gio/gio.h>
#include <pthread.h>

#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/desktop_entry.h"
#include "util/log.h"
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
  std::map<uint32_t, int32_t> own_ids Q7_GUARDED_BY(mutex);
  std::map<int32_t, Json> extras Q7_GUARDED_BY(mutex);
  // Each of q7's ids as the notifier's thread knows it: the service's number once it answered, whether its
  // Notify waits for the answer, and what was asked meanwhile. The notifier's thread only.
  struct Slot {
    uint32_t service_id = 0;
    bool in_flight = false;
    std::optional<DesktopNotification> next;
    bool close_after = false;
  };
  std::map<int32_t, Slot> slots;
  void send(GDBusConnection* bus, const DesktopNotification& notification);
  void close(GDBusConnection* bus, int32_t id);

  // The calls to the service under way, on the notifier's thread only: a service that never answers holds up
  // nobody, and the notifier's end cancels them and waits for their callbacks before its loop stops.
  GCancellable* cancel = g_cancellable_new();
  int calls_under_way = 0;
  bool quitting = false;
  // Actions on a number the service has not yet answered for, while its answers are under way: the bus hands
  // the signal on before the reply it came after. Kept until the replies are in, then reported or dropped.
  static constexpr size_t kMaxEarlyActions = 16;
  std::vector<std::pair<uint32_t, std::string>> early_actions;

  ~Impl() {
    g_object_unref(cancel);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `task` on the notifier's thread without waiting for it.
  template <class F>
  void post(F task) {
    auto job = std::make_unique<F>(std::move(task));
    // GLib owns the job from here: it runs it once and the destroy notify frees it.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer data) { delete static_cast<F*>(data); });
  }

  // A call to the service on the notifier's thread; `done` gets its reply (null on failure, with the error).
  using Reply = std::function<void(GVariant* reply, GError* error)>;
  void call(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply_type,
            Reply done) {
    ++calls_under_way;
    auto owned = std::make_unique<std::pair<Impl*, Reply>>(this, std::move(done));
    g_dbus_connection_call(
        bus, kService, kPath, kInterface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<Impl*, Reply>> back(static_cast<std::pair<Impl*, Reply>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          back->second(reply, error);
          if (reply != nullptr) g_variant_unref(reply);
          Impl* impl = back->first;
          if (--impl->calls_under_way == 0) {
            impl->early_actions.clear();  // every reply is in: the rest were not q7's
            if (impl->quitting) g_main_loop_quit(impl->loop);
          }
        },
        owned.release());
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
    if (self->report_action(service_id, key)) return;
    if (self->calls_under_way > 0 && self->early_actions.size() < kMaxEarlyActions) {
      self->early_actions.emplace_back(service_id, key);
    }
  }

  // Reports the action `key` on the service's notification `service_id` when it is one of q7's.
  bool report_action(uint32_t service_id, std::string_view key) {
    NotificationActionEvent event;
    {
      MutexLock lock(mutex);
      auto own = own_ids.find(service_id);
      if (own == own_ids.end()) return false;
      event.id = own->second;
      if (auto extra = extras.find(event.id); extra != extras.end()) event.extra = extra->second;
    }
    event.action = key == "default" ? "tap" : std::string(key);
    if (on_action) on_action(event);
    return true;
  }

  // After a reply: the early actions that are now known to be q7's, in the order they came; the rest wait for the
  // other replies under way.
  void report_early_actions() {
    std::erase_if(early_actions, [this](const auto& early) { return report_action(early.first, early.second); });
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

  // The service's number for q7's `id` (it had `old` before, 0 for none), for the action signal.
  void remember(int32_t id, uint32_t old, uint32_t service_id, const Json& extra) {
    MutexLock lock(mutex);
    if (old == 0 && own_ids.size() >= kMaxRemembered) {
      own_ids.clear();
      extras.clear();
    }
    if (old != 0 && old != service_id) own_ids.erase(old);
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
    // Calls under way end cancelled; the loop stops once the last one's callback has run.
    g_cancellable_cancel(impl->cancel);
    impl->quitting = true;
    if (impl->calls_under_way == 0) g_main_loop_quit(impl->loop);
    return true;
  });
  impl_->thread.join();
}

// The parameters of a Notify call that replaces the service's notification `replaces` (0: none).
GVariant* notify_parameters(const DesktopNotification& notification, uint32_t replaces) {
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
  return g_variant_new("(susssasa{sv}i)", "q7", replaces, app_id.c_str(), title.c_str(), body.c_str(), &actions, &hints,
                       -1);
}

void DesktopNotifier::Impl::send(GDBusConnection* bus, const DesktopNotification& notification) {
  // Past kMaxRemembered ids the records start again, but for the calls under way.
  if (!slots.contains(notification.id) && slots.size() >= kMaxRemembered) {
    std::erase_if(slots, [](const auto& entry) { return !entry.second.in_flight; });
  }
  Slot& slot = slots[notification.id];
  slot.in_flight = true;
  g_object_ref(bus);
  call(bus, "Notify", notify_parameters(notification, slot.service_id), G_VARIANT_TYPE("(u)"),
       [this, bus, id = notification.id, extra = notification.extra](GVariant* reply, GError* error) {
         Slot& done = slots[id];
         done.in_flight = false;
         if (reply != nullptr) {
           const uint32_t old = done.service_id;
           g_variant_get(reply, "(u)", &done.service_id);
           remember(id, old, done.service_id, extra);
           report_early_actions();
         } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
           log("q7: notification failed: {}", take_error(error, "the notification service did not answer"));
         } else {
           g_error_free(error);
         }
         // What was asked of this id meanwhile, in order: the newest text shown in its place, or its close.
         if (done.close_after) {
           done.close_after = false;
           close(bus, id);
         } else if (done.next) {
           DesktopNotification next = std::move(*done.next);
           done.next.reset();
           send(bus, next);
         }
         g_object_unref(bus);
       });
}

void DesktopNotifier::Impl::close(GDBusConnection* bus, int32_t id) {
  Slot& slot = slots[id];
  if (slot.in_flight) {
    slot.next.reset();
    slot.close_after = true;
    return;
  }
  if (slot.service_id == 0) return;
  call(bus, "CloseNotification", g_variant_new("(u)", slot.service_id), nullptr, [](GVariant*, GError* error) {
    if (error != nullptr) g_error_free(error);
  });
}

Result<void> DesktopNotifier::show(const DesktopNotification& notification) {
  auto bus = impl_->connect();
  if (!bus) return std::unexpected(bus.error());
  // The service's answer is taken on the notifier's thread when it comes: the caller (the window's command
  // thread) goes on at once, and a service that never answers costs it nothing. A notification shown again while
  // its first showing waits for the service replaces it once the service has answered.
  impl_->post([impl = impl_.get(), bus = *bus, notification] {
    if (auto slot = impl->slots.find(notification.id); slot != impl->slots.end() && slot->second.in_flight) {
      slot->second.next = notification;
      slot->second.close_after = false;
    } else {
      impl->send(bus, notification);
    }
    g_object_unref(bus);
  });
  return {};
}

void DesktopNotifier::remove(const std::vector<int32_t>& ids) {
  auto bus = impl_->connect();
  if (!bus) return;
  impl_->post([impl = impl_.get(), bus = *bus, ids] {
    for (int32_t id : ids) {
      if (impl->slots.contains(id)) impl->close(bus, id);
    }
    g_object_unref(bus);
  });
}

}  // namespace q7::platform
