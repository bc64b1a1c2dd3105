// The floor for tab measurements: a bare WebKitGTK web view in a window of its own, on WebKit's default
// context, with no helper, channel or policy. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace q7 {

class BareWebView {
 public:
  BareWebView();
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
