// A PulseAudio daemon of the test's own on a private socket, with a null sink "q7sink" at 48 kHz whose monitor is
// the microphone; PULSE_SERVER points this process (and what it starts) at it. Killed by `kill` or the destructor.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/process.h"

namespace q7::voice {

class PulseDaemon {
 public:
  explicit PulseDaemon(const std::filesystem::path& dir) : socket_(dir / "pulse.sock") {
    pid_ = fork();
    if (pid_ == 0) {
      std::string native = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
             "--log-target=stderr", "--log-level=0", ("--load=" + native).c_str(),
             "--load=module-null-sink sink_name=q7sink rate=48000", static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    for (int i = 0; i < 200 && std::system("pactl info >/dev/null 2>&1") != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PulseDaemon() { kill(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return std::system("pactl info >/dev/null 2>&1") == 0; }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

/// Speaks `sentence` (espeak-ng) into dir/speech.wav, and into dir/speech48k.wav at the sink's rate.
inline auto speak_into_files(const std::filesystem::path& dir, const std::string& sentence) {
  return run_process(ProcessSpec{
      .argv = {"sh", "-c", "espeak-ng -w speech.wav '" + sentence + "' && sox speech.wav -r 48000 speech48k.wav"},
      .cwd = dir});
}

/// Plays dir/speech48k.wav into the sink, which its monitor hears.
inline auto play_into_sink(const std::filesystem::path& dir) {
  return run_process(ProcessSpec{.argv = {"paplay", "--device=q7sink", (dir / "speech48k.wav").string()},
                                 .timeout = std::chrono::seconds(60)});
}

/// Makes the sink's monitor the default ALSA device of the HOME in `env`: what the sink plays, a q7 started with
/// that environment hears.
inline void hear_the_sink(const std::vector<std::pair<std::string, std::string>>& env) {
  std::filesystem::path home = std::ranges::find(env, "HOME", &std::pair<std::string, std::string>::first)->second;
  std::ofstream(home / ".asoundrc") << "pcm.!default { type pulse device \"q7sink.monitor\" }\n";
}

}  // namespace q7::voice
