// The floor for tab measurements: a bare WebKitGTK web view in a window of its own, on WebKit's default
// context, with no helper, channel or policy; or, sandboxed, on a context of its own (one for all such views,
// ephemeral) whose web processes run in WebKit's bubblewrap sandbox as q7's tabs do. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace q7 {

class BareWebView {
 public:
  enum class Sandbox { off, on };
  /// Whether a sandboxed view's web process can start here (as q7's tabs ask before they turn the sandbox on).
  static bool sandbox_can_start();
  explicit BareWebView(Sandbox sandbox = Sandbox::off);
  ~BareWebView();
  BareWebView(const BareWebView&) = delete;
  BareWebView& operator=(const BareWebView&) = delete;

  /// Loads `url`; `loaded` runs when the load finished.
  void load(const std::string& url, std::function<void()> loaded);
  /// Evaluates `script` in the page; `done` gets the JSON text of its value ("" when it failed).
  void eval(const std::string& script, std::function<void(std::string)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7
