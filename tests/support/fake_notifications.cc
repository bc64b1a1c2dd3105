/*
 * Runs a private dbus-daemon and plays the notification server on it from a thread of its own. The
 * constructor writes the bus configuration, forks the daemon, polls its socket and then starts
 * Service, which connects and serves calls from a GLib main loop. Notify and CloseNotification
 * calls are recorded under Service's mutex and announced through `changed`, which wakes a waiting
 * test thread. Teardown goes the other way: first the service thread and its connection, then the
 * daemon.
 */
#include "support/fake_notifications.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_env.h"

namespace q7::test {
namespace {

namespace fs = std::filesystem;

// GDBus checks incoming arguments against these signatures before on_call runs, so they must stay
// in step with the format strings used there.
constexpr char kIntrospection[] = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// Returns the child's pid, or -1 when fork fails. A failed exec is not seen here: the child ends
// with 127 and the constructor only finds that the socket never listens.
pid_t start_bus(const fs::path& config, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // --nofork keeps the daemon in this child, so the returned pid is the one the destructor
    // signals and reaps.
    std::string config_arg = "--config-file=" + config.string();
    ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Whether the bus accepts connections: its socket file appears at bind, before the daemon listens on it.
bool bus_listens(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must leave room for the terminating zero, which the zeroed address provides.
  if (path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

// `mutex` guards calls, closed, next_id, silent and held, which the service thread shares with the
// test's threads. `bus` is set before start() returns and needs no lock afterwards.
struct FakeNotificationService::Service {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<NotifyCall> calls;
  std::vector<uint32_t> closed;
  uint32_t next_id = 1;
  bool silent = false;
  std::vector<std::pair<GDBusMethodInvocation*, uint32_t>> held;  // answered when `silent` ends

  ~Service() {
    if (thread.joinable()) {
      // The quit is queued for the loop itself to run. Called directly, it could come before
      // g_main_loop_run, which would then never return.
      g_main_context_invoke(
          context,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (bus != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Service*>(data);
    std::string name = method;
    if (name == "Notify") {
      NotifyCall call;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The &s strings are borrowed from `parameters` and copied below, while the iterator and the
      // hints belong to this call and are released after use.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
                    &hints, &timeout);
      call.app_name = app;
      call.app_icon = icon;
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
      call.summary = summary;
      call.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      bool hold = false;
      {
        std::lock_guard lock(self->mutex);
        // A nonzero id below next_id was given out before and is kept; anything else takes a new
        // one. With next_id at 3, replaces_id 2 stays 2, while 0 or 7 gets 3 and moves next_id to
        // 4.
        call.id = call.replaces_id != 0 && call.replaces_id < self->next_id ? call.replaces_id : self->next_id++;
        self->calls.push_back(call);
        hold = self->silent;
        // Holding is decided under the lock that silent() takes, so a call is either queued before
        // the queue is emptied or answered below, never left between.
        if (hold) self->held.emplace_back(invocation, call.id);
      }
      // Waiters wake before the answer goes out, so a test may see the call before its sender has
      // the id.
      self->changed.notify_all();
      if (!hold) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex);
        self->closed.push_back(id);
      }
      self->changed.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "q7-tests", "1", "1.2"));
    }
  }

  // Connects, registers the object and takes the service's name, on the service's thread.
  std::string start(const std::string& address) {
    std::promise<std::string> ready;
    auto result = ready.get_future();
    thread = std::thread([this, address, &ready] {
      // GDBus delivers method calls to the context that is thread default at registration, so the
      // push has to come before connect().
      g_main_context_push_thread_default(context);
      ready.set_value(connect(address));
      // The loop runs even when connect() failed, so the destructor ends the thread the same way
      // in both cases.
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return result.get();
  }

  std::string connect(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) return error->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that finds the name finds
    // the object too.
    registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                     &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration == 0) return error->message;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) return error->message;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1 ? "" : "the name is owned already";
  }
};

// The early returns leave service_ null, so a test has to check failure() before it calls the
// methods that use the service.
FakeNotificationService::FakeNotificationService() {
  const fs::path dir = sandbox_dir() / "notify-bus";
  fs::create_directories(dir);
  const fs::path socket = dir / "session.sock";
  const fs::path config = dir / "session.conf";
  write_text(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen>"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  fs::remove(socket);
  bus_pid_ = start_bus(config, dir / "bus.log");
  if (bus_pid_ <= 0) {
    failure_ = "cannot start dbus-daemon";
    return;
  }
  // Waits about ten seconds at most (1000 sleeps of 10 ms). The check that follows tells a
  // listening bus from a wait that ran out.
  for (int i = 0; i < 1000 && !bus_listens(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!bus_listens(socket)) {
    failure_ = "dbus-daemon did not start: " + read_text(dir / "bus.log");
    return;
  }
  std::string address = "unix:path=" + socket.string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  service_ = std::make_unique<Service>();
  failure_ = service_->start(address);
}

FakeNotificationService::~FakeNotificationService() {
  service_.reset();
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

// `count` is a total since construction, not since the last wait: after two calls, waiting for the
// next one takes 3. A timeout returns the shorter list, so the caller must check its size.
std::vector<NotifyCall> FakeNotificationService::wait_notify(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mutex);
  service_->changed.wait_for(lock, timeout, [&] { return service_->calls.size() >= count; });
  return service_->calls;
}

// The default count of 0 is met at once, so it returns what has been recorded without waiting.
std::vector<uint32_t> FakeNotificationService::closed(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mutex);
  service_->changed.wait_for(lock, timeout, [&] { return service_->closed.size() >= count; });
  return service_->closed;
}

// The held list is swapped out under the lock and answered after it is released. Each invocation
// is answered once, in order of arrival, because answering gives it up to GDBus.
void FakeNotificationService::silent(bool on) {
  std::vector<std::pair<GDBusMethodInvocation*, uint32_t>> answer;
  {
    std::lock_guard lock(service_->mutex);
    service_->silent = on;
    if (!on) answer.swap(service_->held);
  }
  for (auto [invocation, id] : answer) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

// The null destination broadcasts the signal to every subscriber, and the id is not checked
// against `calls`. The flush returns once the signal is written to the bus, not once a client has
// handled it.
void FakeNotificationService::click(uint32_t id, const std::string& action) {
  g_dbus_connection_emit_signal(service_->bus, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(service_->bus, nullptr, nullptr);
}

}  // namespace q7::test
