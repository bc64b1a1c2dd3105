// The real `q7` program against a loopback server that accepts and never answers: the wait ends in time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/client_runner.h"
#include "control/client.h"
#include "control/control.h"
#include "control/fake_windows.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli::test {
namespace {

namespace fs = std::filesystem;

TEST(ClientTimeout, ServerThatNeverAnswers) {
  // A loopback listener that accepts and then says nothing.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<std::pair<std::string, std::string>> env = {
      {"Q7_CONTROL_SOCKET", "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))},
      {"Q7_CONTROL_TOKEN", "t"},
      {"Q7_CONTROL_DIR", (q7::test::sandbox_dir() / "none").string()}};
  Ran ran = run_q7({"app.info", "--timeout", "1"}, env);
  ::close(listener);
  EXPECT_EQ(ran.code, 1) << ran.err;
}

}  // namespace
}  // namespace q7::cli::test
