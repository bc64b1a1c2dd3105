// Window readiness and the hand-off of agent calls to windows.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "control/handoff_internal.h"
#include "control/record_reader_internal.h"
#include "util/compiler.h"
#include "util/text.h"

namespace q7::control {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// `value` as the other kind of document, its strings and containers moved rather than copied: the arguments of a
// call may be large. Recursive: values read from outside are shallow (util/json.h), and so are those built here.
template <class To, class From>
To moved_into(From&& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::string:
      return To(std::move(value.template get_ref<std::string&>()));
    case value_t::array: {
      To out = To::array();
      auto& items = out.template get_ref<typename To::array_t&>();
      items.reserve(value.size());
      for (auto& item : value.template get_ref<typename From::array_t&>())
        items.push_back(moved_into<To>(std::move(item)));
      return out;
    }
    case value_t::object: {
      To out = To::object();
      auto& members = out.template get_ref<typename To::object_t&>();
      for (auto& [key, member] : value.template get_ref<typename From::object_t&>()) {
        // Keys are unique already: an ordered object takes them at its end without searching.
        if constexpr (requires { typename To::object_t::Container; }) {
          static_cast<typename To::object_t::Container&>(members).emplace_back(key, moved_into<To>(std::move(member)));
        } else {
          members.emplace(key, moved_into<To>(std::move(member)));
        }
      }
      return out;
    }
    default:
      return To(value);
  }
}

}  // namespace

// A task waiting for the next attach; woken once.
class AttachWaiter {
 public:
  explicit AttachWaiter(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  void notify() { channel_.try_send(asio::error_code{}, true); }
  // True when woken before `deadline`.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto which = co_await (channel_.async_receive(asio::experimental::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    co_await throw_if_cancelled();
    co_return which.index() == 0;
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// The one-shot channel that carries a window's answer to the waiting hand-off.
class CallSlot {
 public:
  explicit CallSlot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, CallAnswer)> channel;
};

asio::awaitable<void> throw_if_cancelled() {
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

void attach_window(ControlState& state, const std::string& label) {
  std::vector<std::shared_ptr<AttachWaiter>> waiters;
  {
    MutexLock lock(state.attached_mutex);
    std::erase(state.attached, label);
    state.attached.insert(state.attached.begin(), label);
    waiters.swap(state.attach_waiters);
  }
  state.attach_cv.notify_all();
  for (auto& waiter : waiters) waiter->notify();
}

void detach_window(ControlState& state, const std::string& label) {
  MutexLock lock(state.attached_mutex);
  std::erase(state.attached, label);
}

std::vector<std::string> attached_windows(ControlState& state) {
  MutexLock lock(state.attached_mutex);
  return state.attached;
}

std::vector<std::string> ready_windows_except(ControlState& state, const std::string& label) {
  std::vector<std::string> out;
  MutexLock lock(state.attached_mutex);
  for (const auto& other : state.attached) {
    if (other != label) out.push_back(other);
  }
  return out;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

// What the look at the attached list decided.
struct WindowChoice {
  std::optional<std::string> label;  // chosen
  std::optional<RpcError> error;     // refused at once
};

// Decides on a copy of the attached list (taken with the waiter's registration, so no attach is missed); the
// look-ups of other areas and of the shell run without the control state's locks.
WindowChoice choose_window(ControlState& state, const std::vector<std::string>& list, const ControlCaller& caller,
                           const std::optional<std::string>& window) {
  if (window) {
    if (contains(list, *window)) return {window, {}};
    bool exists = false;
    if (state.hooks.window_exists) {
      exists = state.hooks.window_exists(*window);
    } else if (auto port = state.windows()) {
      exists = port->window_exists(*window);
    }
    if (exists) return {};  // open but not ready yet: wait for it
    return {{}, rpc_invalid_params("no q7 window `" + *window + "` (open: " + join_texts(list, ", ") + ")")};
  }
  if (caller.pty && state.hooks.pty_session_window) {
    if (auto owner = state.hooks.pty_session_window(*caller.pty); owner && contains(list, owner->first)) {
      return {owner->first, {}};
    }
  }
  if (caller.window && contains(list, *caller.window)) return {caller.window, {}};
  for (const auto& label : list) {
    if (!state.hooks.is_satellite_window || !state.hooks.is_satellite_window(label)) return {label, {}};
  }
  if (!list.empty()) return {list.front(), {}};
  return {};
}

void forget_waiter(ControlState& state, const std::shared_ptr<AttachWaiter>& waiter) {
  MutexLock lock(state.attached_mutex);
  std::erase(state.attach_waiters, waiter);
}

// Removes the pending call at the end of a hand-off; tells the page to drop work nobody waits for any more.
struct PendingCallGuard {
  ControlState& state;
  std::string label;
  std::string call_id;
  bool answered = false;
  PendingCallGuard(ControlState& s, std::string l, std::string id)
      : state(s), label(std::move(l)), call_id(std::move(id)) {}
  PendingCallGuard(const PendingCallGuard&) = delete;
  ~PendingCallGuard() {
    std::shared_ptr<CallSlot> slot;
    {
      MutexLock lock(state.pending_mutex);
      auto it = state.pending.find(call_id);
      if (it != state.pending.end()) {
        slot = std::move(it->second.slot);
        state.pending.erase(it);
      }
    }
    if (slot) slot->channel.close();
    if (!answered) {
      if (auto port = state.windows()) {
        OrderedJson payload = OrderedJson::object();
        payload["callId"] = call_id;
        (void)port->send_to_window(label, "control:cancel", payload);
      }
    }
  }
};

}  // namespace

RpcError window_gone_error(const std::string& label, const std::string& reason,
                           const std::vector<std::string>& others) {
  if (!others.empty()) {
    return rpc_error(code::kWindowGone, "window `" + label + "` " + reason + "; app.windows lists the open ones (" +
                                            join_texts(others, ", ") + "): pass `window` to target one");
  }
  return rpc_error(code::kUnreachable, "the q7 window `" + label + "` " + reason + " and no other q7 window is open");
}

Q7_COROUTINE_FRAME_LINKAGE_BEGIN
asio::awaitable<std::expected<std::string, RpcError>> pick_call_window(ControlState& state, ControlCaller caller,
                                                                       std::optional<std::string> window,
                                                                       std::chrono::milliseconds wait) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto waiter = std::make_shared<AttachWaiter>(executor);
    std::vector<std::string> ready;
    {
      MutexLock lock(state.attached_mutex);
      state.attach_waiters.push_back(waiter);
      ready = state.attached;
    }
    WindowChoice choice = choose_window(state, ready, caller, window);
    if (choice.label || choice.error) {
      forget_waiter(state, waiter);
      if (choice.error) co_return std::unexpected(*choice.error);
      co_return *choice.label;
    }
    bool woke = std::chrono::steady_clock::now() < deadline && co_await waiter->wait_until(deadline);
    forget_waiter(state, waiter);
    if (!woke) {
      co_return std::unexpected(
          rpc_error(code::kUnreachable, "no q7 window is ready (q7 is starting, or all its windows are closed)"));
    }
  }
}
Q7_COROUTINE_FRAME_LINKAGE_END

namespace {

// The call as the page gets it; `args` are lent to it while it is sent and put back after.
std::expected<void, std::string> send_call(ControlState& state, const ControlCaller& caller, const std::string& label,
                                           const std::string& call_id, const std::string& action, Json& args,
                                           std::chrono::milliseconds limit) {
  Json caller_json = Json::object();
  put_fields(caller_json, "kind", caller_kind_name(caller.kind), "label", caller_display_name(caller), "client",
             caller.client ? Json(*caller.client) : Json(nullptr), "pty",
             caller.pty ? Json(*caller.pty) : Json(nullptr), "role", caller.role ? Json(*caller.role) : Json(nullptr));
  // Members in the order of their names, as the page has always had them.
  OrderedJson payload = OrderedJson::object();
  payload["action"] = action;
  payload["args"] = moved_into<OrderedJson>(std::move(args));
  payload["callId"] = call_id;
  payload["caller"] = caller_json;
  payload["timeoutMs"] = static_cast<uint64_t>(limit.count());
  auto port = state.windows();
  auto sent = port ? port->send_to_window(label, "control:call", payload)
                   : std::expected<void, std::string>(std::unexpected("the window shell is not running"));
  args = moved_into<Json>(std::move(payload["args"]));
  return sent;
}

bool window_open(ControlState& state, const std::string& label) {
  if (state.hooks.window_exists) return state.hooks.window_exists(label);
  auto port = state.windows();
  return port && port->window_exists(label);
}

bool is_attached(ControlState& state, const std::string& label) {
  MutexLock lock(state.attached_mutex);
  return contains(state.attached, label);
}

// Waits until `label` is attached again (its new page is up) or `deadline`; an answer that reaches the slot
// meanwhile (the old page's, or the window's close) ends the wait too and is answered.
asio::awaitable<std::variant<bool, CallAnswer>> wait_reattached(ControlState& state, CallSlot& slot,
                                                                const std::string& label,
                                                                std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<CallAnswer> came;
    slot.channel.try_receive([&](asio::error_code ec, CallAnswer received) {
      if (!ec && !received.again) came = std::move(received);
    });
    if (came) co_return std::move(*came);
    auto waiter = std::make_shared<AttachWaiter>(executor);
    bool attached = false;
    {
      MutexLock lock(state.attached_mutex);
      state.attach_waiters.push_back(waiter);
      attached = contains(state.attached, label);
    }
    if (attached || !window_open(state, label)) {
      forget_waiter(state, waiter);
      co_return attached;
    }
    // Woken by every attach, and by the window's close; looked at again at least every half second.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    (void)co_await waiter->wait_until(until);
    forget_waiter(state, waiter);
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
  }
}

}  // namespace

Q7_COROUTINE_FRAME_LINKAGE_BEGIN
asio::awaitable<std::expected<CallAnswer, RpcError>> hand_call_to_window(ControlState& state, ControlCaller caller,
                                                                         std::string label, std::string call_id,
                                                                         std::string action, Json& args,
                                                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<CallSlot>(executor);
  {
    std::shared_ptr<CallSlot> replaced;
    MutexLock lock(state.pending_mutex);
    auto& entry = state.pending[call_id];
    replaced = std::move(entry.slot);
    entry = PendingCall{label, slot};
    if (replaced) replaced->channel.close();
  }
  PendingCallGuard guard{state, label, call_id};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A window whose page went since it was chosen (or since the call was last sent) takes it once its next page
    // is up; one that does not come back in time did nothing of it.
    if (!is_attached(state, label)) {
      auto back = co_await wait_reattached(state, *slot, label, deadline);
      co_await throw_if_cancelled();
      if (auto* came = std::get_if<CallAnswer>(&back)) {
        guard.answered = true;
        co_return std::move(*came);
      }
      if (!std::get<bool>(back)) {
        guard.answered = true;
        if (!window_open(state, label)) {
          co_return std::unexpected(
              window_gone_error(label, "closed during the call", ready_windows_except(state, label)));
        }
        co_return std::unexpected(rpc_error(code::kFailed, "the window reloaded; nothing was done \u2014 try again"));
      }
    }
    if (auto sent = send_call(state, caller, label, call_id, action, args, limit); !sent) {
      guard.answered = true;
      co_return std::unexpected(
          window_gone_error(label, "could not be reached (" + sent.error() + ")", ready_windows_except(state, label)));
    }
    asio::steady_timer timer(executor, deadline);
    auto which = co_await (slot->channel.async_receive(asio::experimental::as_tuple(use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    co_await throw_if_cancelled();
    std::optional<CallAnswer> answer;
    bool closed = false;
    if (which.index() == 0) {
      auto& [ec, received] = std::get<0>(which);
      if (ec) {
        closed = true;
      } else {
        answer = std::move(received);
      }
    } else {
      // The timer fired: an answer that is ready now still wins.
      slot->channel.try_receive([&](asio::error_code ec, CallAnswer received) {
        if (!ec && !received.again) answer = std::move(received);
      });
    }
    // The page went before it began the call: the page loaded in its place takes it.
    if (answer && answer->again) continue;
    if (answer) {
      guard.answered = true;
      co_return std::move(*answer);
    }
    if (closed) {
      guard.answered = true;
      co_return std::unexpected(window_gone_error(label, "closed during the call", ready_windows_except(state, label)));
    }
    co_return std::unexpected(rpc_error(code::kTimedOut, "`" + action + "` did not finish in time"));
  }
}
Q7_COROUTINE_FRAME_LINKAGE_END

std::expected<Reply, std::string> read_reply(const Json& value, const OrderedJson* written) {
  FormReader r(value, "Reply", 5, 2);
  Reply reply;
  reply.call_id = r.required<std::string>(0, "callId");
  reply.ok = r.required<bool>(1, "ok");
  // The same form the reader accepts: an object by name, or the fields in their places.
  if (written != nullptr && written->is_object() && written->contains("result")) {
    reply.result = (*written)["result"];
  } else if (written != nullptr && written->is_array() && written->size() > 2) {
    reply.result = (*written)[2];
  } else {
    reply.result = r.any(2, "result");
  }
  Json error = r.any(3, "error");
  Json meta = r.any(4, "meta");
  if (!r.ok()) return std::unexpected(r.error());
  if (!error.is_null()) {
    auto read = read_rpc_error(error);
    if (!read) return std::unexpected(read.error());
    reply.error = std::move(*read);
  }
  auto read_meta_value = read_meta(meta);
  if (!read_meta_value) return std::unexpected(read_meta_value.error());
  reply.meta = std::move(*read_meta_value);
  return reply;
}

std::expected<void, std::string> deliver_reply(ControlState& state, const std::string& window, Reply reply) {
  std::shared_ptr<CallSlot> slot;
  {
    MutexLock lock(state.pending_mutex);
    auto it = state.pending.find(reply.call_id);
    if (it == state.pending.end() || it->second.window != window) {
      return std::unexpected("no pending agent call " + reply.call_id);
    }
    slot = std::move(it->second.slot);
    state.pending.erase(it);
  }
  CallAnswer answer;
  if (reply.ok) {
    answer.outcome = std::move(reply.result);
  } else {
    answer.outcome = std::unexpected(reply.error ? *reply.error : rpc_error(code::kFailed, "the action failed"));
  }
  answer.meta = std::move(reply.meta);
  slot->channel.try_send(asio::error_code{}, std::move(answer));
  return {};
}

bool wait_window_ready(ControlState& state, const std::string& label, std::chrono::milliseconds wait) {
  MutexLock lock(state.attached_mutex);
  return lock.wait_until(state.attach_cv, std::chrono::steady_clock::now() + wait,
                         [&]() Q7_NO_THREAD_SAFETY_ANALYSIS { return contains(state.attached, label); });
}

}  // namespace q7::control

namespace q7::control {

void control_window_closed(ControlState& state, std::string_view label) {
  std::string name(label);
  // Tokens of terminals that the window owned (unless handed off to keep running), and tokens issued for the
  // window itself; the outside agents' token belongs to no window and stays.
  state.tokens->revoke_where([&](const ControlTokenEntry& entry) {
    if (entry.pty && state.hooks.pty_session_window) {
      if (auto owner = state.hooks.pty_session_window(*entry.pty)) return owner->first == name && !owner->second;
    }
    return entry.window == name;
  });
  detach_window(state, name);
  std::vector<std::shared_ptr<CallSlot>> slots;
  {
    MutexLock lock(state.pending_mutex);
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      if (it->second.window == name) {
        slots.push_back(std::move(it->second.slot));
        it = state.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto others = attached_windows(state);
  for (auto& slot : slots) {
    CallAnswer answer{std::unexpected(window_gone_error(name, "closed during the call", others)), std::nullopt};
    slot->channel.try_send(asio::error_code{}, std::move(answer));
  }
}

void control_page_gone(ControlState& state, std::string_view label) {
  std::string name(label);
  detach_window(state, name);
  std::vector<std::shared_ptr<CallSlot>> again;
  std::vector<std::shared_ptr<CallSlot>> begun;
  {
    MutexLock lock(state.pending_mutex);
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      if (it->second.window != name || !it->second.slot) {
        ++it;
        continue;
      }
      // A call that changes something and had begun may have been done: it is not run a second time.
      auto effect = state.call_effects.find(it->first);
      if (effect == state.call_effects.end() || effect->second == "read" || effect->second == "view") {
        again.push_back(it->second.slot);
        ++it;
      } else {
        begun.push_back(std::move(it->second.slot));
        it = state.pending.erase(it);
      }
    }
  }
  for (auto& slot : again) slot->channel.try_send(asio::error_code{}, CallAnswer{{}, std::nullopt, true});
  for (auto& slot : begun) {
    CallAnswer answer{std::unexpected(rpc_error(code::kFailed,
                                                "the window reloaded during the call, after it had begun: it may "
                                                "have been done; look before you try again")),
                      std::nullopt};
    slot->channel.try_send(asio::error_code{}, std::move(answer));
  }
}

}  // namespace q7::control
