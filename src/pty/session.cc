// The terminal registry, a session's shared records and the end of a session.
#include <signal.h>

#include <algorithm>
#include <limits>

#include "pty/pty_internal.h"
#include "pty/screen_mirror.h"
#include "pty/terminal_text.h"

namespace q7::pty {

// Ends, looks up and lists terminal sessions, and passes their events to the page. An event goes
// out on the sink's channel while one is attached and not handed off, and otherwise waits in the
// backlog. The bulk ends take sessions out of the map under the registry lock and shut them down
// after releasing it, so lookups need not wait for the shutdowns. Where the registry lock nests
// with a session's window or sink lock, it is taken first.
void acknowledge_output(FlowControl& flow, uint64_t units) {
  MutexLock lock(flow.mutex);
  // The count is unsigned, so an acknowledgement larger than it must stop at zero instead of
  // wrapping: 100 outstanding and 150 acknowledged leaves 0.
  flow.unacked = units >= flow.unacked ? 0 : flow.unacked - units;
}

// From here the emitter no longer starts holding output back, but a page that is already behind
// stays so until its catch-up.
void close_flow(FlowControl& flow) {
  MutexLock lock(flow.mutex);
  flow.closed = true;
}

Json write_terminal_event_json(const TerminalEvent& event) {
  Json json = Json::object();
  if (event.kind == TerminalEvent::Kind::kData) {
    json["type"] = "data";
    json["data"] = event.data;
  } else {
    json["type"] = "exit";
    // The code is null when none is known, such as for a shell killed by a signal that the
    // application did not send.
    json["code"] = event.code ? Json(*event.code) : Json(nullptr);
  }
  return json;
}

void send_terminal_event(Channel& channel, TerminalEvent event) {
  if (event.kind == TerminalEvent::Kind::kData) {
    channel.send_data(std::move(event.data));
  } else {
    channel.send(write_terminal_event_json(event));
  }
}

// The emitter calls this with the sink's mutex held, which keeps events in order when a page
// detaches or takes the terminal back.
void deliver_terminal_event(OutputSink& sink, TerminalEvent event) {
  if (sink.channel && !sink.handed_off_at) {
    // The units must be read before the event is moved away; backlog entries are not counted as
    // delivered here.
    if (event.kind == TerminalEvent::Kind::kData) sink.delivered += event.units;
    send_terminal_event(*sink.channel, std::move(event));
  } else {
    sink.backlog.push_back(std::move(event));
  }
}

void take_asked_size(OutputSink& sink, TerminalMirror* mirror, const TerminalStatus* status) {
  std::optional<PtySize> size;
  {
    MutexLock lock(sink.size_mutex);
    // Swapping empties the slot, so one request is applied once, and the size lock is released
    // before the mirror is resized.
    size.swap(sink.asked_size);
  }
  if (!size) return;
  if (mirror) mirror->resize(size->rows, size->cols);
  if (status && status->alive && sink.channel && !sink.handed_off_at) {
    // The event carries no text and zero units, so it leaves the delivered count unchanged.
    deliver_terminal_event(sink, TerminalEvent::make_data(std::string(), 0));
  }
}

ProcessGroup::~ProcessGroup() {
  // Like a job object closed for good: whatever is left of the tree ends with it.
  if (has_job) kill_process_tree(leader_reaped ? 0 : pid, marker);
}

void ProcessGroup::terminate() {
  // Set before the kill, because the waiting thread may wake at once and reports a signal death as
  // code 1 only when it sees this flag.
  terminated = true;
  kill_process_tree(leader_reaped ? 0 : pid, marker);
}

PtyProcess::~PtyProcess() { shutdown_session(*this); }

// May run more than once, as the destructor calls it again: the exchange lets only the first call
// kill, and the later steps find the writer and master already gone.
void shutdown_session(PtyProcess& process) {
  bool was_closing = process.closing.exchange(true);
  if (!was_closing && process.status && process.status->alive) {
    { MutexLock lock(process.master_mutex); }
    if (process.group) {
      if (process.group->has_job) process.group->terminate();
    } else {
      MutexLock lock(process.killer_mutex);
      if (process.killer) process.killer();
    }
  }
  if (process.flow) close_flow(*process.flow);
  {
    MutexLock lock(process.writer_mutex);
    process.writer.reset();
  }
  std::shared_ptr<PtyDevice> master;
  {
    MutexLock lock(process.master_mutex);
    // Moved out under the lock and closed after it, so the close does not run with the master lock
    // held.
    master = std::move(process.master);
  }
  if (master) master->close();
}

void insert_session(PtyRegistry& registry, const std::string& id, std::shared_ptr<PtySession> session) {
  // Declared before the lock so that it is destroyed after it: dropping the last reference to a
  // replaced session can shut its process down.
  std::shared_ptr<PtySession> replaced;
  MutexLock lock(registry.mutex);
  auto& slot = registry.sessions[id];
  replaced = std::exchange(slot, std::move(session));
}

// An unknown id and a session of another window give the same error, so a caller cannot tell them
// apart.
std::expected<std::shared_ptr<PtySession>, std::string> find_owned_session(PtyRegistry& registry, const std::string& id,
                                                                           const std::string& window) {
  MutexLock lock(registry.mutex);
  auto it = registry.sessions.find(id);
  if (it != registry.sessions.end()) {
    MutexLock label_lock(it->second->window_mutex);
    if (it->second->window_label == window) return it->second;
  }
  return std::unexpected("no terminal session " + id);
}

namespace {

void end_sessions(std::vector<std::shared_ptr<PtySession>> sessions) {
  for (auto& session : sessions) {
    if (session->process) shutdown_session(*session->process);
    session.reset();
  }
}

std::vector<std::shared_ptr<PtySession>> take_all(PtyRegistry& registry) {
  std::vector<std::shared_ptr<PtySession>> taken;
  MutexLock lock(registry.mutex);
  for (auto& [id, session] : registry.sessions) taken.push_back(std::move(session));
  registry.sessions.clear();
  return taken;
}

}  // namespace

void end_window_terminals(PtyRegistry& registry, const std::string& window) {
  std::vector<std::shared_ptr<PtySession>> removed;
  {
    MutexLock lock(registry.mutex);
    std::vector<std::string> ids;
    for (const auto& [id, session] : registry.sessions) {
      {
        MutexLock label_lock(session->window_mutex);
        if (session->window_label != window) continue;
      }
      bool handed_off;
      {
        MutexLock sink_lock(session->sink->mutex);
        handed_off = session->sink->handed_off_at.has_value();
      }
      // Handed-off sessions outlive their window; expire_handed_off_terminals ends those that stay
      // handed off too long.
      if (!handed_off) ids.push_back(id);
    }
    // Extraction waits for a second pass because removing an entry during the loop would
    // invalidate its iterator.
    for (const auto& id : ids) {
      auto node = registry.sessions.extract(id);
      removed.push_back(std::move(node.mapped()));
    }
  }
  end_sessions(std::move(removed));
}

// Holds only a weak reference while it sleeps, so a pending expiry does not keep the registry
// alive; it returns quietly if the registry has gone.
void expire_handed_off_terminals(std::weak_ptr<PtyRegistry> weak) {
  std::chrono::milliseconds delay, age;
  {
    auto registry = weak.lock();
    if (!registry) return;
    delay = registry->options.handoff_expiry_delay;
    age = registry->options.handoff_expiry_age;
  }
  std::this_thread::sleep_for(delay);
  auto registry = weak.lock();
  if (!registry) return;
  std::vector<std::shared_ptr<PtySession>> removed;
  {
    MutexLock lock(registry->mutex);
    const auto now = Clock::now();
    std::vector<std::string> ids;
    for (const auto& [id, session] : registry->sessions) {
      MutexLock sink_lock(session->sink->mutex);
      const std::optional<Clock::time_point> at = session->sink->handed_off_at;
      // A hand-off stamped after `now` was read is skipped. With an age of 60 s, one made 59 s ago
      // stays and one made 60 s ago ends.
      if (at && *at <= now && now - *at >= age) ids.push_back(id);
    }
    for (const auto& id : ids) removed.push_back(std::move(registry->sessions.extract(id).mapped()));
  }
  end_sessions(std::move(removed));
}

}  // namespace q7::pty

namespace q7 {

PtyState::PtyState(PtyHost host, PtyOptions options) : registry_(std::make_shared<pty::PtyRegistry>()) {
  registry_->host = std::move(host);
  registry_->options = options;
}

PtyState::~PtyState() { shutdown_all_terminals(*this); }

void end_window_terminals(PtyState& state, const std::string& window) {
  pty::end_window_terminals(*state.registry(), window);
}

void shutdown_all_terminals(PtyState& state) { pty::end_sessions(pty::take_all(*state.registry())); }

// The label is copied and its lock released before the sink's is taken, so those two locks are
// never held together here.
std::optional<std::pair<std::string, bool>> pty_session_window(PtyState& state, const std::string& id) {
  auto& registry = *state.registry();
  MutexLock lock(registry.mutex);
  auto it = registry.sessions.find(id);
  if (it == registry.sessions.end()) return std::nullopt;
  std::string label;
  {
    MutexLock label_lock(it->second->window_mutex);
    label = it->second->window_label;
  }
  MutexLock sink_lock(it->second->sink->mutex);
  return std::pair{label, it->second->sink->handed_off_at.has_value()};
}

std::vector<std::string> list_busy_terminals(PtyState& state) {
  auto& registry = *state.registry();
  std::vector<std::pair<uint64_t, std::shared_ptr<pty::PtySession>>> sessions;
  {
    MutexLock lock(registry.mutex);
    for (const auto& [id, session] : registry.sessions) {
      // Shared pointers keep the sessions alive after the lock is released, since reading the busy
      // state goes through /proc.
      if (session->process) sessions.emplace_back(pty::terminal_id_number(id), session);
    }
  }
  std::vector<std::pair<uint64_t, std::string>> busy;
  for (const auto& [number, session] : sessions) {
    pty::BusyState terminal = pty::read_busy_state(*session->process);
    // A busy terminal whose program is unknown still gets an entry, an empty string, so the list's
    // size is the busy count.
    if (terminal.busy) busy.emplace_back(number, terminal.program.value_or(""));
  }
  // Sorting by number puts pty-2 before pty-10, which sorting by id text would not; equal numbers
  // fall back to the program name.
  std::sort(busy.begin(), busy.end());
  std::vector<std::string> programs;
  for (auto& entry : busy) programs.push_back(std::move(entry.second));
  return programs;
}

size_t count_busy_terminals(PtyState& state) { return list_busy_terminals(state).size(); }

}  // namespace q7
