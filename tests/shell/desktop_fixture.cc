#include "desktop_fixture.h"

namespace q7::test {

LoopbackSite::LoopbackSite(const std::function<void(httplib::Server&)>& routes, const std::string& address)
    : address_(address) {
  routes(server_);
  port_ = server_.bind_to_any_port(address);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackSite::~LoopbackSite() {
  server_.stop();
  thread_.join();
}

void DesktopTest::SetUp() {
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", nlohmann::json("q7app://app/index.html"))) << app_->stderr_text();
}

void DesktopTest::start() {
  auto env = private_desktop_env();
  env.push_back({"Q7_TEST_HOOKS", "1"});
  for (auto& extra : extra_env()) env.push_back(std::move(extra));
  app_.emplace(std::vector<std::string>{}, env);
}

bool DesktopTest::restart() {
  app_.reset();
  start();
  return app_->wait_event("q7:page-loaded", nlohmann::json("q7app://app/index.html")).has_value();
}

nlohmann::json DesktopTest::command(const std::string& cmd, nlohmann::json args, std::chrono::milliseconds timeout) {
  auto answer = app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, timeout);
  return answer.value_or(nlohmann::json{{"err", "no answer"}});
}

nlohmann::json DesktopTest::agent(nlohmann::json action) {
  return command("browser_agent", {{"action", std::move(action)}});
}

}  // namespace q7::test
