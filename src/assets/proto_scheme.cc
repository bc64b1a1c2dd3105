#include "assets/proto_scheme.h"

#include "assets/asset_scheme.h"

namespace q7 {
namespace {

constexpr std::string_view kShellPage = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>q7 prototype</title>
<!-- q7 prototype shell v1. The embedding page posts HTML documents; each is shown in a sandboxed child frame
     through srcdoc, so the child inherits this page's policy. The received HTML never enters this document. -->
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: transparent; }
iframe { position: absolute; inset: 0; width: 100%; height: 100%; border: 0; display: block; }
</style>
</head>
<body>
<script>
(function () {
  "use strict";
  let shown = null;
  let loading = null;
  window.parent.postMessage({ type: "q7-shell-ready", v: 1 }, "*");
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.type !== "q7-shell-doc") return;
    if (typeof data.html !== "string" || typeof data.rev !== "number" || !Number.isFinite(data.rev)) return;
    const scheme = data.scheme === "dark" ? "dark" : "light";
    document.documentElement.style.colorScheme = scheme;
    if (loading) loading.remove();
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts allow-forms allow-modals");
    frame.title = "Prototype";
    frame.style.colorScheme = scheme;
    if (shown) frame.style.visibility = "hidden";
    const rev = data.rev;
    frame.addEventListener("load", function () {
      if (loading !== frame) return;
      loading = null;
      if (shown) shown.remove();
      shown = frame;
      frame.style.visibility = "visible";
      window.parent.postMessage({ type: "q7-shell-loaded", rev: rev }, "*");
    });
    frame.srcdoc = data.html;
    loading = frame;
    document.body.appendChild(frame);
  });
})();
</script>
</body>
</html>
)HTML";

SchemeResponse proto_status_response(int status) {
  return {status, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, {}};
}

}  // namespace

std::string_view proto_shell_page() { return kShellPage; }

SchemeResponse answer_proto_request(const SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return proto_status_response(405);
  if (uri_path(request.uri) != "/shell/v1") return proto_status_response(404);
  SchemeResponse response{200,
                          {{"Content-Type", "text/html; charset=utf-8"},
                           {"Content-Security-Policy", std::string(kProtoShellCsp)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Cache-Control", "no-cache"}},
                          {}};
  if (request.method == "GET") response.body = std::string(kShellPage);
  return response;
}

}  // namespace q7
