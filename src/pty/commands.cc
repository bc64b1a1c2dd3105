// The "pty_" command table.
#include <algorithm>
#include <thread>

#include "core/tool_path.h"
#include "pty/pty_internal.h"
#include "pty/screen_mirror.h"
#include "pty/terminal_text.h"
#include "pty/transcript.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7::pty {
namespace {

using Registry = PtyRegistry;

/// Reads a channel argument; the command layer's argument error when it names no channel.
std::shared_ptr<Channel> read_channel(ArgReader& reader, const CallContext& call, std::string_view command,
                                      std::string_view key, std::optional<std::string>& error) {
  Json value = reader.required<Json>(key);
  if (!reader.ok()) return nullptr;
  auto channel = call.channel ? call.channel(value) : nullptr;
  if (!channel) {
    error = "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
            "`: invalid type: " + std::string(value.type_name()) + ", expected a channel";
  }
  return channel;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

OrderedJson next_terminal_info(const std::string& id, PtySession& session) {
  auto& process = *session.process;
  const BusyState busy = read_busy_state(process);
  OrderedJson info = OrderedJson::object();
  info["id"] = id;
  info["root"] = session.root;
  info["cwd"] = session.cwd;
  {
    MutexLock lock(process.status->title_mutex);
    info["title"] = optional_text(process.status->title);
  }
  info["alive"] = busy.alive;
  {
    MutexLock lock(session.window_mutex);
    info["windowLabel"] = session.window_label;
  }
  {
    MutexLock lock(session.workspace_mutex);
    info["workspace"] = optional_text(session.workspace);
  }
  info["busy"] = busy.busy;
  info["program"] = optional_text(busy.program);
  return info;
}

namespace {

CommandResult pty_spawn(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_spawn", args);
  auto root = reader.required<std::string>("root");
  auto cwd_arg = reader.optional<std::string>("cwd");
  auto cols = reader.required<uint16_t>("cols");
  auto rows = reader.required<uint16_t>("rows");
  auto workspace = reader.optional<std::string>("workspace");
  std::optional<std::string> channel_error;
  auto channel = read_channel(reader, call, "pty_spawn", "onData", channel_error);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (channel_error) return std::unexpected(*channel_error);

  std::string project_root = root;
  if (registry.host.require_open_project) {
    auto checked = registry.host.require_open_project(root);
    if (!checked) return std::unexpected(checked.error());
    project_root = *checked;
  }
  auto cwd = resolve_terminal_cwd(project_root, cwd_arg);
  if (!cwd) return std::unexpected(cwd.error());
  ShellChoice shell = choose_shell();
  ShellCommand command = build_shell_command(shell, *cwd);

  auto search_path = run_blocking([] { return tool_search_path(); });
  if (!search_path) return std::unexpected(search_path.error());
  auto& control = registry.host.control;
  command.set_env("PATH", control ? control->prepend_cli_folder_to_path(*search_path) : *search_path);
  std::optional<std::string> token;
  if (control) {
    control->add_terminal_integration_env(shell.program, command);
    token = control->add_control_env(call.window, command);
  }

  auto flow = std::make_shared<FlowControl>();
  auto sink = std::make_shared<OutputSink>();
  {
    MutexLock lock(sink->mutex);
    sink->channel = channel;
  }
  auto process = spawn_pty_session(std::move(command), PtySize{rows, cols}, flow, EmitterContext{control, token, sink});
  if (!process) {
    if (token && control) control->revoke_terminal_token(*token);
    return std::unexpected(process.error());
  }

  const std::string id = "pty-" + std::to_string(registry.next_id.fetch_add(1) + 1);
  const std::optional<uint32_t> pid = (*process)->pid;
  auto session = std::make_shared<PtySession>();
  session->root = root;
  session->cwd = to_valid_utf8(cwd->string());
  session->process = std::move(*process);
  session->sink = sink;
  {
    MutexLock label_lock(session->window_mutex);
    session->window_label = call.window;
  }
  {
    MutexLock workspace_lock(session->workspace_mutex);
    session->workspace = non_empty(workspace);
  }
  const std::string cwd_text = session->cwd;
  insert_session(registry, id, std::move(session));
  if (token && control) control->bind_token_terminal(*token, id);

  if (registry.host.window_exists && !registry.host.window_exists(call.window)) {
    end_window_terminals(registry, call.window);
    return std::unexpected(std::string("the window was closed"));
  }
  OrderedJson answer = OrderedJson::object();
  answer["id"] = id;
  answer["shell"] = shell.program;
  answer["cwd"] = cwd_text;
  answer["pid"] = pid ? OrderedJson(*pid) : OrderedJson(nullptr);
  return answer;
}

CommandResult pty_ack(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_ack", args);
  auto id = reader.required<std::string>("id");
  auto units = reader.required<uint64_t>("bytes");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  if (auto& flow = (*session)->process->flow) acknowledge_output(*flow, units);
  return Json(nullptr);
}

CommandResult pty_write(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_write", args);
  auto id = reader.required<std::string>("id");
  auto data = reader.required<std::string>("data");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  auto& process = *(*session)->process;
  MutexLock lock(process.writer_mutex);
  if (!process.writer) return std::unexpected(std::string("terminal is closed"));
  // A keystroke goes to the terminal from here when nothing waits before it, saving the writer thread's turn on
  // the echo's way; what the terminal does not take at once goes to the writer, in order.
  size_t written = 0;
  if (process.status && process.status->input_queued.load() == 0) {
    MutexLock master_lock(process.master_mutex);
    if (process.master) written = process.master->write_now(data).value_or(0);
  }
  if (written == data.size()) return Json(nullptr);
  if (process.status) process.status->input_queued.fetch_add(1);
  if (!process.writer->send(data.substr(written))) {
    if (process.status) process.status->input_queued.fetch_sub(1);
    return std::unexpected(std::string("terminal is closed"));
  }
  return Json(nullptr);
}

CommandResult pty_resize(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_resize", args);
  auto id = reader.required<std::string>("id");
  auto cols = reader.required<uint16_t>("cols");
  auto rows = reader.required<uint16_t>("rows");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  auto& process = *(*session)->process;
  {
    MutexLock lock(process.master_mutex);
    if (process.master) {
      if (auto resized = process.master->resize(PtySize{rows, cols}); !resized) {
        return std::unexpected("resize failed: " + resized.error().message);
      }
    }
  }
  // The page takes the new size where the mirror does in the output: at an empty data event, sent under the
  // sink's lock, as every event made from the mirror is built and sent. Output made for the old size then comes
  // before the mark and output made for the new size after it, also when the page is behind and a catch-up is on
  // its way: parsed at another size than the mirror's, it would leave the page's screen and scrollback other than
  // the mirror believes, and the next catch-up would erase lines it takes for the page's scrollback.
  auto& sink = *(*session)->sink;
  {
    MutexLock lock(sink.size_mutex);
    sink.asked_size = PtySize{rows, cols};
  }
  MutexLock sink_lock(sink.mutex, std::defer_lock);
  if (!sink_lock.try_lock()) {
    // A feed that holds the sink takes the size once it has sent what it made for the old one (`feeding` is set
    // before the feed takes the lock and cleared before it looks for a size). Any other holder lets go soon.
    if (sink.feeding) return Json(nullptr);
    sink_lock.lock();
  }
  take_asked_size(sink, process.mirror.get(), process.status.get());
  return Json(nullptr);
}

/// The agents' text of a terminal: from `since`, or its last `lines` lines, or (neither) only the cursor. With
/// `reader` and `since`, a read on from a place that reader holds: at most a MiB, `more` when there is more. From a
/// `since` older than the text kept, "truncated" says how many bytes from it were left out.
CommandResult pty_text(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_text", args);
  auto id = reader.required<std::string>("id");
  auto since = reader.optional<uint64_t>("since");
  auto lines = reader.optional<uint64_t>("lines");
  auto holder = reader.optional<uint64_t>("reader");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  auto& transcript = *(*session)->process->transcript;
  OrderedJson answer = OrderedJson::object();
  MutexLock lock(transcript.mutex);
  if (since) {
    auto read = holder ? transcript.transcript.read_on(*holder, *since, Transcript::Clock::now())
                       : transcript.transcript.since(*since);
    answer["text"] = std::move(read.text);
    answer["cursor"] = read.next;
    if (holder) answer["more"] = read.next < transcript.transcript.end();
    answer["truncated"] = read.dropped;
    return answer;
  }
  if (lines) {
    answer["text"] = transcript.transcript.tail(static_cast<size_t>(*lines));
  } else {
    answer["text"] = "";
  }
  answer["cursor"] = transcript.transcript.end();
  return answer;
}

/// Where the `terminal.run` of `nonce` stands: null before its first mark; else whether it ended, its status once it
/// has and, when asked, its output and how many bytes of it were left out.
CommandResult pty_run_result(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_run_result", args);
  auto id = reader.required<std::string>("id");
  auto nonce = reader.required<std::string>("nonce");
  auto with_output = reader.optional<bool>("output").value_or(false);
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  auto& transcript = *(*session)->process->transcript;
  std::optional<Transcript::Run> run;
  {
    MutexLock lock(transcript.mutex);
    run = transcript.transcript.run(nonce, with_output);
  }
  if (!run) return Json(nullptr);
  OrderedJson answer = OrderedJson::object();
  answer["ended"] = run->ended;
  answer["status"] = run->status ? OrderedJson(*run->status) : OrderedJson(nullptr);
  if (with_output) {
    answer["output"] = std::move(run->output);
    answer["truncated"] = run->truncated;
  }
  return answer;
}

CommandResult pty_list(Registry& registry) {
  // The sessions are collected under the registry lock; their states are read after it, so that looking at the
  // terminals' processes never holds up starting or ending a terminal.
  std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> sessions;
  {
    MutexLock lock(registry.mutex);
    sessions.assign(registry.sessions.begin(), registry.sessions.end());
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return terminal_id_number(a.first) < terminal_id_number(b.first);
  });
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, session] : sessions) list.push_back(next_terminal_info(id, *session));
  return list;
}

CommandResult pty_handoff(const std::shared_ptr<Registry>& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_handoff", args);
  auto id = reader.required<std::string>("id");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto session = find_owned_session(*registry, id, call.window);
  if (!session) return std::unexpected(session.error());
  uint64_t delivered;
  {
    auto& sink = *(*session)->sink;
    MutexLock lock(sink.mutex);
    if (!sink.handed_off_at) sink.handed_off_at = Clock::now();
    delivered = sink.delivered;
  }
  session->reset();
  try {
    std::thread([weak = std::weak_ptr<Registry>(registry)] { expire_handed_off_terminals(weak); }).detach();
    // NOLINTNEXTLINE(bugprone-empty-catch): no thread to spare: the expiry is left to a later hand-off
  } catch (const std::system_error&) {
    // The hand-off stands; only its expiry is lost. A later hand-off's expiry run still finds it.
  }
  return Json(delivered);
}

CommandResult pty_adopt(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_adopt", args);
  auto id = reader.required<std::string>("id");
  auto workspace = non_empty(reader.optional<std::string>("workspace"));
  auto retag = reader.optional<bool>("retag").value_or(false);
  std::optional<std::string> channel_error;
  auto channel = read_channel(reader, call, "pty_adopt", "onData", channel_error);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (channel_error) return std::unexpected(*channel_error);

  std::shared_ptr<PtySession> session;
  {
    MutexLock lock(registry.mutex);
    auto it = registry.sessions.find(id);
    if (it == registry.sessions.end()) return std::unexpected("no terminal session " + id);
    session = it->second;
  }
  uint64_t replayed = 0;
  std::optional<std::pair<int, int>> screen_size;  // what the screen sent was made for
  {
    auto& sink = *session->sink;
    MutexLock sink_lock(sink.mutex);
    if (!sink.handed_off_at) {
      MutexLock label_lock(session->window_mutex);
      if (session->window_label != call.window) {
        return std::unexpected("terminal session " + id + " was not handed over");
      }
    }
    {
      MutexLock label_lock(session->window_mutex);
      session->window_label = call.window;
    }
    {
      MutexLock workspace_lock(session->workspace_mutex);
      if (!session->workspace || (retag && workspace)) {
        if (workspace) session->workspace = workspace;
      }
    }
    // A page that takes a terminal back starts blank: it gets the screen as the terminal now has it and the
    // scrollback the mirror keeps (the lines the last page had, and those that came while none was there), in
    // place of the output kept for it, which the mirror parsed already. The output it gets then is sent under the
    // sink's lock too, so none is left out of the screen or comes twice.
    if (auto& mirror = session->process->mirror) {
      std::string screen;
      {
        MutexLock mirror_lock(mirror->mutex);
        ScreenMirror& settled = mirror->settled();
        screen = settled.catch_up_fresh();
        screen_size = settled.size();
      }
      replayed = utf16_units(screen);
      send_terminal_event(*channel, TerminalEvent::make_data(std::move(screen), replayed));
      std::erase_if(sink.backlog, [](const TerminalEvent& event) { return event.kind == TerminalEvent::Kind::kData; });
    }
    // Kept events first, under the sink's lock, so live output cannot overtake them.
    while (!sink.backlog.empty()) {
      TerminalEvent event = std::move(sink.backlog.front());
      sink.backlog.pop_front();
      if (event.kind == TerminalEvent::Kind::kData) replayed += event.units;
      send_terminal_event(*channel, std::move(event));
    }
    sink.channel = channel;
    sink.handed_off_at.reset();
    sink.delivered = replayed;
  }
  if (auto& flow = session->process->flow) {
    MutexLock lock(flow->mutex);
    flow->unacked = replayed;  // the new page shows the replay first; output beyond it waits for a catch-up
  }
  Json record = Json::object();
  record["id"] = id;
  record["root"] = session->root;
  record["cwd"] = session->cwd;
  {
    auto& status = *session->process->status;
    MutexLock lock(status.title_mutex);
    record["title"] = optional_text(status.title);
    record["alive"] = status.alive.load();
  }
  {
    MutexLock lock(session->workspace_mutex);
    record["workspace"] = optional_text(session->workspace);
  }
  // The page parses the screen at this size, then fits it to its pane: parsed at another size, the screen's rows
  // past the page's would go to the scrollback, and the view would show blank rows under its cursor.
  if (screen_size) {
    record["rows"] = screen_size->first;
    record["cols"] = screen_size->second;
  }
  if (auto& control = registry.host.control) control->retarget_terminal_tokens(id, call.window);
  return record;
}

CommandResult pty_kill(Registry& registry, const CallContext& call, const Json& args) {
  ArgReader reader("pty_kill", args);
  auto id = reader.required<std::string>("id");
  if (!reader.ok()) return std::unexpected(reader.error());
  std::shared_ptr<PtySession> session;
  {
    MutexLock lock(registry.mutex);
    auto it = registry.sessions.find(id);
    if (it != registry.sessions.end()) {
      {
        MutexLock label_lock(it->second->window_mutex);
        if (it->second->window_label != call.window) return std::unexpected("no terminal session " + id);
      }
      session = std::move(it->second);
      registry.sessions.erase(it);
    }
  }
  if (session) shutdown_session(*session->process);
  Json answer = Json::object();
  answer["keptRunning"] = Json::array();
  return answer;
}

CommandResult pty_stop_kept(const Json& args) {
  ArgReader reader("pty_stop_kept", args);
  reader.required<std::string>("id");
  if (!reader.ok()) return std::unexpected(reader.error());
  OrderedJson answer = OrderedJson::object();
  answer["stopped"] = OrderedJson::array();
  answer["keptRunning"] = OrderedJson::array();
  return answer;
}

}  // namespace
}  // namespace q7::pty

namespace q7 {

CommandTable pty_commands(PtyState& state) {
  using pty::PtyRegistry;
  const std::shared_ptr<PtyRegistry>& registry = state.registry();
  auto inline_command = [&](std::string name, auto body, std::vector<std::string> free_text = {}) {
    return Command{std::move(name), CommandMode::kInline, std::move(body), std::move(free_text)};
  };
  auto task = [&](std::string name, auto body) {
    return Command{std::move(name), CommandMode::kSpawned, std::move(body)};
  };
  return {
      inline_command("pty_ack",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_ack(*registry, c, a); }),
      task("pty_kill", [registry](const CallContext& c, const Json& a) { return pty::pty_kill(*registry, c, a); }),
      inline_command("pty_list", [registry](const CallContext&, const Json&) { return pty::pty_list(*registry); }),
      inline_command("pty_text",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_text(*registry, c, a); }),
      inline_command("pty_run_result",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_run_result(*registry, c, a); }),
      task("pty_spawn", [registry](const CallContext& c, const Json& a) { return pty::pty_spawn(*registry, c, a); }),
      inline_command("pty_write",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_write(*registry, c, a); },
                     {"data"}),
      inline_command("pty_adopt",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_adopt(*registry, c, a); }),
      inline_command("pty_resize",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_resize(*registry, c, a); }),
      inline_command("pty_handoff",
                     [registry](const CallContext& c, const Json& a) { return pty::pty_handoff(registry, c, a); }),
      task("pty_stop_kept", [](const CallContext&, const Json& a) { return pty::pty_stop_kept(a); }),
  };
}

}  // namespace q7
