// Files dragged onto a window of the real GTK shell reach the host once, as local paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include "util/process.h"

namespace q7 {
namespace {

TEST(FileDropsX11, ADragFromAnotherWindowReportsItsLocalPathsOnce) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  ProcessSpec spec{.argv = {"/usr/bin/xvfb-run", "-a", "-n", "170", std::string(Q7_DROP_PROBE)}};
  spec.timeout = std::chrono::seconds(60);
  auto run = run_process(spec);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "dropped drop-target: /srv/drop me.txt|/etc/hostname|\n") << run->err;
  EXPECT_EQ(run->exit_code, 0) << run->err;
}

}  // namespace
}  // namespace q7
