// The default browser through the real q7-harness, with q7's desktop entry installed in the test's data home:
// the status reads the desktop's handlers of web links, and the set command makes q7 handle all three.
// (GIO takes an entry only when its program is on the PATH; `true` stands in for q7-desktop.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path env_path(const char* name) { return fs::path(std::getenv(name)); }

std::string default_call(int id, const std::string& cmd) {
  return json{{"id", id}, {"win", "main"}, {"cmd", cmd}, {"args", json::object()}}.dump();
}

json answer(const test::HarnessRun& run, int id) {
  auto found = test::answer_of(run, id);
  EXPECT_TRUE(found.has_value()) << id << ": " << run.err;
  return found.value_or(json());
}

TEST(DefaultBrowserHarness, SetMakesQ7TheHandlerOfWebLinks) {
  auto entry = env_path("XDG_DATA_HOME") / "applications" / "com.vellumcore.q7.desktop";
  auto mimeapps = env_path("XDG_CONFIG_HOME") / "mimeapps.list";
  fs::remove(mimeapps);
  test::write_text(entry,
                   "[Desktop Entry]\nType=Application\nName=q7\nExec=true %U\n"
                   "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n");
  auto run = test::run_harness({default_call(1, "browser_default_status"), default_call(2, "browser_default_set"),
                                default_call(3, "browser_default_status")});
  auto before = answer(run, 1);
  EXPECT_EQ(before["ok"]["supported"], true) << before.dump();
  EXPECT_EQ(before["ok"]["isDefault"], false) << before.dump();
  EXPECT_EQ(before["ok"]["reason"], nullptr);
  EXPECT_EQ(answer(run, 2), json({{"id", 2}, {"ok", nullptr}}));
  auto after = answer(run, 3);
  EXPECT_EQ(after["ok"], json({{"supported", true}, {"isDefault", true}, {"current", "q7"}, {"reason", nullptr}}));
  auto list = test::read_text(mimeapps);
  for (const char* type : {"x-scheme-handler/http=", "x-scheme-handler/https=", "text/html="}) {
    EXPECT_NE(list.find(std::string(type) + "com.vellumcore.q7.desktop"), std::string::npos) << list;
  }
  fs::remove(entry);
  fs::remove(mimeapps);
}

}  // namespace
}  // namespace q7
