// A session's four threads and the start of a session on a new pseudo-terminal.
//
//   pty-read   reads the pseudo-terminal's output; output after a quiet spell (a key's echo, a prompt) it emits
//              itself when nothing waits before it
//   pty-wait   waits for the shell and reports its exit code
//   pty-emit   batches output into text events for the session's sink, then sends the exit event
//   pty-write  writes the interface's input to the pseudo-terminal
//
// Flow control: every text sent counts as unacknowledged until the page acknowledges it as shown. Output that would
// take the count past the high-water mark is not sent: the page has fallen behind, and the program is not held up
// for it. Output that comes faster than a page draws it is held back the same way, however fast the page
// acknowledges: drawn or not, every byte sent costs the page a share of the cores the program runs on. The session's
// screen mirror parses all output; once the page has worked down to the low-water mark, at most once a display frame,
// it gets the screen as it now is in place of the bytes held back. While output keeps coming in bulk the page gets
// nothing else, save every so often the lines it has not seen (up to its scrollback); once the flood slows it gets them
// and the screen (the mirror's catch-up), and bytes flow again.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "pty/combining_marks.h"
#include "pty/command_marks.h"
#include "pty/pty_internal.h"
#include "pty/screen_mirror.h"
#include "pty/terminal_text.h"
#include "pty/transcript.h"
#include "util/files.h"
#include "util/mutex.h"

namespace q7::pty {
namespace {

constexpr size_t kReadSize = 65'536;
constexpr size_t kBulkRead = 1'024;  // a read this large most likely has more output behind it
constexpr size_t kOutputQueueCapacity = 16;
constexpr size_t kFlushThreshold = 262'143;  // a batch ends once more than this many bytes are pending
// While the page is behind, the reader feeds the mirror itself only past this, when the emitter has not taken its
// batch in time.
constexpr size_t kHeldBackLimit = 16'777'216;
constexpr auto kBatchWindow = std::chrono::milliseconds(4);
constexpr size_t kStreamBatch = 1'024;  // a batch this large, soon followed by more, marks a stream
constexpr auto kExitGrace = std::chrono::milliseconds(250);
constexpr auto kWriterLinger = std::chrono::milliseconds(2'500);
constexpr auto kWriterPoll = std::chrono::milliseconds(20);
constexpr auto kFrame = std::chrono::microseconds(16'667);  // the page draws at most one catch-up a frame
constexpr auto kBehindPoll = std::chrono::milliseconds(2);  // how often a page that fell behind is looked at
// More output than this since the last frame sent to a page that fell behind is a flood still going on: the page
// could not draw it at the pace it comes, so it gets the screen alone.
constexpr size_t kFloodBytes = 65'536;
constexpr auto kFloodFrame = std::chrono::milliseconds(100);  // how often it gets the screen then
// While a flood goes on, the page's scrollback is brought up to date this often.
constexpr auto kScrollbackEvery = std::chrono::milliseconds(1'000);
// More output than this within one window is more than a page draws (about 40 MiB a second): it is held back as
// from a page that fell behind.
constexpr size_t kRateWindowBytes = 4'194'304;
constexpr auto kRateWindow = std::chrono::milliseconds(100);
constexpr int kEmitterNice = 10;  // the emitter's nice value, above the program's

/// What "pty-read" and "pty-wait" tell "pty-emit".
struct OutputMessage {
  enum class Kind { kChunk, kEnd, kExited };
  Kind kind = Kind::kEnd;
  std::string bytes;            // kChunk
  std::optional<int32_t> code;  // kExited
};
using OutputQueue = MessageQueue<OutputMessage>;

/// Starts a detached thread with a name; the error text on failure.
template <class F>
std::optional<std::string> start_thread(const char* name, const char* failure, F&& body) {
  try {
    std::thread thread([name, body = std::forward<F>(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    });
    thread.detach();
    return std::nullopt;
  } catch (const std::system_error& error) {
    return std::string(failure) + error.code().message();
  }
}

void wait_loop(pid_t pid, std::shared_ptr<ProcessGroup> group, OutputQueue::Sender sender) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (group) group->leader_reaped = true;
  std::optional<int32_t> code;
  if (waited == pid) {
    if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status) && group && group->terminated) {
      code = 1;  // ended by the application, as a terminated job reports it
    }
  }
  sender.send(OutputMessage{OutputMessage::Kind::kExited, {}, code});
}

class Emitter {
 public:
  Emitter(OutputQueue::Receiver receiver, std::shared_ptr<TerminalStatus> status, std::shared_ptr<FlowControl> flow,
          std::shared_ptr<TerminalMirror> mirror, std::shared_ptr<TerminalTranscript> transcript,
          EmitterContext context)
      : receiver_(std::move(receiver)),
        status_(std::move(status)),
        flow_(std::move(flow)),
        mirror_(std::move(mirror)),
        transcript_(std::move(transcript)),
        context_(std::move(context)) {
    pending_.reserve(kReadSize);
  }

  void run() Q7_EXCLUDES(work_mutex_) {
    {
      MutexLock lock(work_mutex_);
      running_ = true;
    }
    MutexLock lock(work_mutex_, std::defer_lock);
    bool look_at_page = false;  // a copy of `polling_` from the last turn, taken under the lock
    while (!(end_seen_ && exit_)) {
      OutputMessage message;
      std::optional<Clock::time_point> grace_end;
      if (grace_start_) grace_end = *grace_start_ + kExitGrace;
      auto deadline = grace_end;
      if (look_at_page) {
        const auto poll = Clock::now() + kBehindPoll;
        if (!deadline || poll < *deadline) deadline = poll;
      }
      auto received = receiver_.receive(message, deadline);
      if (received == OutputQueue::Receive::kTimeout && (!grace_end || Clock::now() < *grace_end)) {
        lock.lock();
        feed_held_back(lock);
        catch_up_if_due(&lock);
        look_at_page = polling_ = behind_;
        lock.unlock();
        continue;
      }
      if (received != OutputQueue::Receive::kMessage) break;
      lock.lock();
      // Output after a quiet spell or after small output (a keystroke's echo, a prompt) goes out at once with
      // whatever is already queued; only output that keeps coming in bulk waits the window, so that a stream is
      // merged into few events.
      const auto now = Clock::now();
      const bool streaming = !behind_ && streaming_at(now);
      const auto batch_end = streaming ? now + kBatchWindow : now;
      bool batch_over = handle(std::move(message));
      while (!batch_over && (!streaming || Clock::now() < batch_end)) {
        received = receiver_.receive(message, batch_end);
        if (received == OutputQueue::Receive::kTimeout) break;
        if (received == OutputQueue::Receive::kClosed) {
          end_seen_ = true;
          break;
        }
        batch_over = handle(std::move(message));
      }
      end_batch();
      catch_up_if_due();
      look_at_page = polling_ = behind_;
      lock.unlock();
    }
    MutexLock finish_lock(work_mutex_);
    finish();
  }

  /// What became of a read the reading thread offered to take itself.
  enum class Offer {
    kQueue,      // it must go through the queue
    kTaken,      // taken
    kTakenWake,  // taken, and the page fell behind while the emitter sleeps: a message must wake it
  };
  /// From the reading thread, when no chunk waits for the emitter. Output after a quiet spell is emitted at once, as
  /// the emitter would on its next turn: the echo of a key then needs no other thread's turn. A stream of output to
  /// a page that keeps up goes through the queue, to be merged into few events, and so does a read the emitter is
  /// busy with. While output is held back from the page, every read is added to the batch here, which costs a flood
  /// no hand-over a read; the reader then waits its turn, as the emitter holds the lock only briefly, and the emitter
  /// feeds the batch to the mirror on its next look at the page.
  Offer offer(std::string_view bytes) Q7_EXCLUDES(work_mutex_) {
    MutexLock lock(work_mutex_, std::defer_lock);
    if (behind_) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return Offer::kQueue;
    }
    if (!running_ || finished_ || chunks_queued_.load() != 0) return Offer::kQueue;
    if (!behind_ && streaming_at(Clock::now())) return Offer::kQueue;
    note_command_ends(bytes);
    pending_.append(bytes);
    if (!behind_ || (pending_.size() > kHeldBackLimit && !feeding_)) end_batch();
    // Only the emitter catches a page up, and it looks at the page only while it knows it behind.
    return behind_ && !polling_ ? Offer::kTakenWake : Offer::kTaken;
  }
  /// Whether output is held back from the page: the reader's reads then go straight into the batch.
  bool holding_back() const { return behind_.load(std::memory_order_relaxed); }
  /// A chunk is on its way through the queue: until the emitter has taken it, later chunks follow it there.
  void chunk_queued() { chunks_queued_.fetch_add(1); }
  /// The emitter's thread did not start: the reader's sends fail from here, and it ends.
  void abandon() Q7_EXCLUDES(work_mutex_) {
    MutexLock lock(work_mutex_);
    finished_ = true;
    receiver_.reset();
  }

 private:
  // Answers whether the batch ends after this message.
  bool handle(OutputMessage message) Q7_REQUIRES(work_mutex_) {
    switch (message.kind) {
      case OutputMessage::Kind::kChunk:
        note_command_ends(message.bytes);
        pending_.append(message.bytes);
        chunks_queued_.fetch_sub(1);
        break;
      case OutputMessage::Kind::kEnd:
        end_seen_ = true;
        break;
      case OutputMessage::Kind::kExited:
        if (!grace_start_) grace_start_ = Clock::now();
        exit_.emplace(message.code);
        close_flow(*flow_);
        break;
    }
    return pending_.size() > kFlushThreshold || (end_seen_ && exit_);
  }

  bool streaming_at(Clock::time_point now) const Q7_REQUIRES(work_mutex_) {
    return last_flush_ && now - *last_flush_ < kBatchWindow && last_batch_ >= kStreamBatch;
  }

  void end_batch() Q7_REQUIRES(work_mutex_) {
    last_batch_ = pending_.size();
    flush();
    last_flush_ = Clock::now();
  }

  /// While the page is behind, the reader only adds its reads to the batch, and this thread feeds them to the mirror
  /// on each look at the page. It does so without the work lock (`lock`, the caller's), so that the reader goes on
  /// reading meanwhile: a pause in reading soon stops the program, as the terminal holds only a few KiB. Nothing
  /// else feeds the mirror meanwhile, since only this thread brings the page back from behind.
  void feed_held_back(MutexLock& lock) Q7_REQUIRES(work_mutex_) {
    if (pending_.empty()) return;
    if (!behind_ || !mirror_) return end_batch();
    feeding_ = true;
    std::string batch;
    batch.swap(pending_);
    pending_.swap(spare_);
    const size_t batch_size = batch.size();
    std::string text;
    // Handed over while `feeding_` is set: the reader then only adds its reads to `pending_` (see `offer`), and
    // leaves `carry_` and `marks_`, which the decoding uses, to this thread until it has taken the lock again.
    lock.while_unlocked([&]() Q7_NO_THREAD_SAFETY_ANALYSIS {
      // The text mostly keeps the batch's buffer, which then becomes the next spare.
      text = decoded(std::move(batch));
      MutexLock mirror_lock(mirror_->mutex);
      mirror_->settled().feed(text);
    });
    const size_t text_size = text.size();
    text.clear();
    feeding_ = false;
    spare_.swap(text);
    held_since_frame_ += text_size;
    last_batch_ = batch_size;
    last_flush_ = Clock::now();
  }

  /// The text of `bytes`, a sequence cut short at their end kept for the next; a title it sets becomes the terminal's.
  /// Every byte passes through here once, in order, so the transcript gets it all whatever the page is sent; the
  /// mirror and the page get it with the combining marks past a handful a character left out.
  std::string decoded(std::string_view bytes) Q7_REQUIRES(work_mutex_) {
    return noted(decode_utf8_with_carry(carry_, bytes));
  }
  std::string decoded(std::string&& bytes) Q7_REQUIRES(work_mutex_) {
    return noted(decode_utf8_reusing(carry_, std::move(bytes)));
  }
  std::string noted(std::string text) Q7_REQUIRES(work_mutex_) {
    if (auto title = last_osc_title(text)) {
      MutexLock lock(status_->title_mutex);
      status_->title = std::move(*title);
    }
    if (transcript_ && !text.empty()) {
      MutexLock lock(transcript_->mutex);
      transcript_->transcript.feed(text);
    }
    return marks_.limit(std::move(text));
  }

  void note_command_ends(std::string_view bytes) Q7_REQUIRES(work_mutex_) {
    CommandEnds ends = command_ends_.feed(bytes);
    if (ends.count == 0) return;
    MutexLock lock(status_->marks_mutex);
    status_->commands_ended += ends.count;
    status_->last_command_status = ends.last_status;
  }

  void flush() Q7_REQUIRES(work_mutex_) {
    if (pending_.empty()) return;
    std::string text = decoded(pending_);
    pending_.clear();
    if (text.empty()) return;
    // While behind, the text only goes into the mirror: neither its length nor the flow's lock is needed.
    const uint64_t units = behind_ ? 0 : utf16_units(text);
    bool falls_behind = false;
    if (!behind_) {
      const bool too_fast = mirror_ && sent_.over_after(text.size(), Clock::now());
      MutexLock lock(flow_->mutex);
      const bool past_high_water =
          flow_->unacked != 0 && units > flow_->high_water - std::min(flow_->unacked, flow_->high_water);
      if (!flow_->closed && (past_high_water || too_fast)) {
        falls_behind = true;
        behind_ = true;
        held_since_frame_ = 0;
        last_scrollback_ = Clock::now();
        // The page has just had every byte: its first frame comes once the flood has gone on a while.
        if (too_fast) last_catch_up_ = last_scrollback_;
      }
      if (!behind_) add_unacked(units);
    }
    if (mirror_ && !behind_) {
      // The page gets what the mirror has, under the sink's lock: a page that takes the terminal back meanwhile
      // gets the mirror's screen, which holds what was sent before it and nothing sent after it. A size asked for
      // is taken before the text is made, or after it when asked for meanwhile.
      auto& sink = *context_.sink;
      sink.feeding = true;
      MutexLock sink_lock(sink.mutex);
      take_asked_size(sink, mirror_.get(), status_.get());
      {
        MutexLock lock(mirror_->mutex);
        mirror_->settled().feed_followed(text);  // its lines kept too, for a page that takes the terminal back
      }
      deliver_terminal_event(sink, TerminalEvent::make_data(std::move(text), units));
      sink.feeding = false;
      take_asked_size(sink, mirror_.get(), status_.get());
      return;
    }
    if (mirror_) {
      held_since_frame_ += text.size();
      MutexLock lock(mirror_->mutex);
      mirror_->settled().feed(text);
    } else if (falls_behind) {
      behind_ = false;  // nothing to catch up from: send every byte
      MutexLock lock(flow_->mutex);
      add_unacked(units);
    }
    if (!behind_) emit(TerminalEvent::make_data(std::move(text), units));
  }

  /// REQUIRES: the flow mutex is held.
  void add_unacked(uint64_t units) Q7_REQUIRES(flow_->mutex) {
    flow_->unacked = units > std::numeric_limits<uint64_t>::max() - flow_->unacked
                         ? std::numeric_limits<uint64_t>::max()
                         : flow_->unacked + units;
  }

  /// Once the page has worked down to the low-water mark and a frame has passed since the last one, sends the
  /// screen in place of the output held back while a flood goes on, or the mirror's whole catch-up (and bytes
  /// flow again) once it has slowed; at the end, the catch-up at once. `work_lock` is the caller's hold of the
  /// work lock when the frame of a flood may be sent without it.
  void catch_up_if_due(MutexLock* work_lock = nullptr, bool at_end = false) Q7_REQUIRES(work_mutex_) {
    if (!behind_ || !mirror_) return;
    const auto now = Clock::now();
    if (!at_end) {
      // While a flood goes on, a screen that changes faster than the eye follows is sent less often: each frame
      // costs the page and the window a paint, taken from the cores the program and the core share.
      if (last_catch_up_ && now - *last_catch_up_ < (held_since_frame_ > kFloodBytes ? kFloodFrame : kFrame)) return;
      MutexLock lock(flow_->mutex);
      if (flow_->unacked > flow_->low_water) return;
    }
    const bool flooding = !at_end && held_since_frame_ > kFloodBytes;
    const bool screen_only = flooding && now - last_scrollback_ < kScrollbackEvery;
    if (!screen_only) last_scrollback_ = now;
    behind_ = flooding;
    held_since_frame_ = 0;
    last_catch_up_ = now;
    // A frame of a flood that goes on is built and sent without the work lock, which the reader waits on: nothing
    // else is sent meanwhile, as only this thread sends while the page is behind. The catch-up that ends a flood
    // holds it, so that no output the reader emits from then on overtakes it.
    if (flooding && work_lock != nullptr) {
      work_lock->while_unlocked([&] { send_screen(screen_only); });
    } else {
      send_screen(screen_only);
    }
  }

  /// Sends the mirror's screen (`screen_only`) or its whole catch-up. It needs no work lock: only this thread sends
  /// while the page is behind.
  void send_screen(bool screen_only) {
    // Built and sent under the sink's lock, as the page's other output is (see `flush`).
    MutexLock sink_lock(context_.sink->mutex);
    std::string text;
    {
      MutexLock lock(mirror_->mutex);
      text = screen_only ? mirror_->settled().screen_update() : mirror_->settled().catch_up();
    }
    const uint64_t units = utf16_units(text);
    {
      MutexLock lock(flow_->mutex);
      add_unacked(units);
    }
    deliver_terminal_event(*context_.sink, TerminalEvent::make_data(std::move(text), units));
  }

  void finish() Q7_REQUIRES(work_mutex_) {
    flush();
    catch_up_if_due(nullptr, true);
    close_flow(*flow_);
    if (!carry_.empty()) {
      carry_.clear();
      emit(TerminalEvent::make_data(noted("\xEF\xBF\xBD"), 1));
    }
    status_->alive = false;
    emit(TerminalEvent::make_exit(exit_.value_or(std::nullopt)));
    finished_ = true;
    receiver_.reset();
  }

  void emit(TerminalEvent event) {
    if (event.kind == TerminalEvent::Kind::kExit && context_.token && context_.control) {
      context_.control->revoke_terminal_token(*context_.token);
    }
    MutexLock lock(context_.sink->mutex);
    deliver_terminal_event(*context_.sink, std::move(event));
  }

  // The emitter thread's own, or `abandon`'s when that thread never ran.
  OutputQueue::Receiver receiver_;
  // Held while output is handled, by the emitter or by the reading thread in `offer`. While the emitter feeds the
  // mirror (`feeding_`), the decoding state (`carry_`, `marks_`) is its own without the lock: see `feed_held_back`.
  Mutex work_mutex_;
  bool running_ Q7_GUARDED_BY(work_mutex_) = false;
  bool finished_ Q7_GUARDED_BY(work_mutex_) = false;
  // The emitter's waits end every kBehindPoll, to look at a page that is behind.
  bool polling_ Q7_GUARDED_BY(work_mutex_) = false;
  // The emitter feeds the mirror outside the lock: `pending_` then only grows.
  bool feeding_ Q7_GUARDED_BY(work_mutex_) = false;
  std::atomic<size_t> chunks_queued_ = 0;
  std::shared_ptr<TerminalStatus> status_;
  std::shared_ptr<FlowControl> flow_;
  std::shared_ptr<TerminalMirror> mirror_;
  std::shared_ptr<TerminalTranscript> transcript_;
  // Set while output is held back from a page that fell behind; read without the work mutex only to choose a wait.
  std::atomic<bool> behind_ = false;
  std::optional<Clock::time_point> last_catch_up_ Q7_GUARDED_BY(work_mutex_);
  // When the page last got the lines it had not seen.
  Clock::time_point last_scrollback_ Q7_GUARDED_BY(work_mutex_);
  // Bytes held back from the page since it last got the screen.
  size_t held_since_frame_ Q7_GUARDED_BY(work_mutex_) = 0;
  // What the page got, to tell a flood it could not draw.
  RateWindow sent_ Q7_GUARDED_BY(work_mutex_){kRateWindow, kRateWindowBytes};
  EmitterContext context_;
  std::string pending_ Q7_GUARDED_BY(work_mutex_);
  // The buffer the emitter fed to the mirror last, kept for the next batch.
  std::string spare_ Q7_GUARDED_BY(work_mutex_);
  std::string carry_ Q7_GUARDED_BY(work_mutex_);
  CommandEndScanner command_ends_ Q7_GUARDED_BY(work_mutex_);
  CombiningMarkLimit marks_ Q7_GUARDED_BY(work_mutex_);
  // The emitter thread's own: what the queue brought, read without the lock to choose the next wait.
  std::optional<std::optional<int32_t>> exit_;
  bool end_seen_ = false;
  std::optional<Clock::time_point> grace_start_;
  std::optional<Clock::time_point> last_flush_ Q7_GUARDED_BY(work_mutex_);
  size_t last_batch_ Q7_GUARDED_BY(work_mutex_) = 0;  // bytes of the last batch
};

void read_loop(std::shared_ptr<PtyDevice> device, OutputQueue::Sender sender, std::shared_ptr<Emitter> emitter) {
  std::vector<char> buffer(kReadSize);
  while (true) {
    auto [status, count] = device->read(buffer);
    if (status == PtyDevice::ReadStatus::kInterrupted) continue;
    if (status == PtyDevice::ReadStatus::kEnd) break;
    // A flood comes a few KiB a read (what the line discipline passed on): what is there already goes with it,
    // so that each hand-over to the emitter through the queue carries more than a few lines. Small output (an
    // echo) goes at once. While output is held back from the page, a read is only added to the batch, and reading
    // on at once costs more than it saves: a read that finds the line discipline empty waits in the kernel for the
    // program's next write to be passed on, a switch of threads each time on the cores the program shares.
    if (count >= kBulkRead && !emitter->holding_back()) count += device->read_ready(std::span(buffer).subspan(count));
    const std::string_view bytes(buffer.data(), count);
    const auto offer = emitter->offer(bytes);
    if (offer == Emitter::Offer::kTaken) continue;
    emitter->chunk_queued();
    // A chunk of no bytes when the reader took them: it only wakes the emitter.
    OutputMessage chunk{OutputMessage::Kind::kChunk,
                        offer == Emitter::Offer::kQueue ? std::string(bytes) : std::string(), std::nullopt};
    if (!sender.send(std::move(chunk))) return;  // the emitter has gone
  }
  sender.send(OutputMessage{OutputMessage::Kind::kEnd, {}, std::nullopt});
}

void write_loop(std::shared_ptr<PtyDevice> device, InputQueue::Receiver receiver,
                std::shared_ptr<TerminalStatus> status) {
  std::string bytes;
  while (receiver.receive(bytes) == InputQueue::Receive::kMessage) {
    const bool written = device->write_all(bytes).has_value();
    status->input_queued.fetch_sub(1);
    if (!written) break;
  }
  // Let the output side finish before the input side closes.
  const auto loop_end = Clock::now();
  while (status->alive && Clock::now() - loop_end < kWriterLinger) std::this_thread::sleep_for(kWriterPoll);
}

std::string group_marker() {
  return "Q7_TERMINAL_GROUP=" + std::to_string(::getpid()) + "-" + std::to_string(unique_name_token());
}

}  // namespace

std::expected<std::unique_ptr<PtyProcess>, std::string> spawn_pty_session(ShellCommand command, PtySize size,
                                                                          std::shared_ptr<FlowControl> flow,
                                                                          EmitterContext emitter) {
  auto device = PtyDevice::open(size);
  if (!device) return std::unexpected("cannot open pty: " + device.error().message);

  // Every process started from the shell inherits this variable, which finds them again when the terminal ends,
  // even after they left the shell's session.
  const std::string marker = group_marker();
  const size_t equals = marker.find('=');
  command.set_env(marker.substr(0, equals), marker.substr(equals + 1));
  auto pid = (*device)->spawn(command);
  if (!pid) return std::unexpected("cannot start shell: " + pid.error().message);

  auto process = std::make_unique<PtyProcess>();
  process->pid = static_cast<uint32_t>(*pid);
  process->group = std::make_shared<ProcessGroup>(*pid, marker);
  {
    MutexLock lock(process->killer_mutex);
    process->killer = [group = process->group] { group->terminate(); };
  }
  {
    MutexLock lock(process->master_mutex);
    process->master = *device;
  }
  process->flow = flow;
  process->status = std::make_shared<TerminalStatus>();
  process->status->alive = true;
  process->mirror = std::make_shared<TerminalMirror>(size.rows, size.cols);
  process->transcript = std::make_shared<TerminalTranscript>();

  // From here a failure drops `process`, which ends the shell and wakes whatever thread already runs.
  auto [output_sender, output_receiver] = OutputQueue::make(kOutputQueueCapacity);
  // The reader emits through the emitter too; until the emitter's thread runs, everything goes by the queue.
  auto emitter_state = std::make_shared<Emitter>(std::move(output_receiver), process->status, flow, process->mirror,
                                                 process->transcript, std::move(emitter));
  if (auto failure = start_thread(
          "pty-read", "cannot start reader: ", [device = *device, sender = output_sender, emitter_state]() mutable {
            read_loop(std::move(device), std::move(sender), std::move(emitter_state));
          })) {
    return std::unexpected(*failure);
  }
  if (auto failure = start_thread(
          "pty-wait", "cannot start waiter: ", [pid = *pid, group = process->group, sender = output_sender]() mutable {
            wait_loop(pid, std::move(group), std::move(sender));
          })) {
    emitter_state->abandon();
    return std::unexpected(*failure);
  }
  output_sender.reset();
  if (auto failure = start_thread("pty-emit", "cannot start emitter: ", [emitter_state] {
        // The page's share waits on the program's: run before the emitter, a woken reader empties the few KiB the
        // terminal holds before the program stops on them. The emitter holds the lock the reader waits on only
        // briefly, and never while it feeds the mirror.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kEmitterNice);
        emitter_state->run();
      })) {
    emitter_state->abandon();
    return std::unexpected(*failure);
  }
  auto [input_sender, input_receiver] = InputQueue::make(0);
  auto input = std::make_shared<InputQueue::Receiver>(std::move(input_receiver));
  if (auto failure = start_thread(
          "pty-write", "cannot start writer: ", [device = *device, input, status = process->status]() mutable {
            write_loop(std::move(device), std::move(*input), std::move(status));
          })) {
    return std::unexpected(*failure);
  }
  {
    MutexLock lock(process->writer_mutex);
    process->writer = std::move(input_sender);
  }
  return process;
}

}  // namespace q7::pty
