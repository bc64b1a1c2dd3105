/*
 * Pins the built-in configuration and the decisions made from it. `build_app_config` supplies the
 * capability that `judge_shell_operation` weighs against an operation, the asking page's origin, a
 * window label and sometimes a URL. Further tests cover how origins are derived from URLs, which
 * embedded files are served, and where a navigation may go. The tests share no state, so they can
 * run in any order.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(AppConfig, BuiltInValues) {
  AppConfig config = build_app_config();
  EXPECT_EQ(config.product_name, "q7");
  EXPECT_EQ(config.version, "1.1.3");
  EXPECT_EQ(config.identifier, "com.vellumcore.q7");
  // Stops the test here on a wrong count, because the next line takes a reference to element 0.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.width, 1440);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.min_width, 640);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_TRUE(main.visible && main.focus && main.decorations && main.resizable);
  EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"q7"});
  // Reads the first key in the object's own iteration order, so adding a plugin that sorts ahead
  // of `deep-link` breaks this line.
  EXPECT_EQ(config.plugins.begin().key(), "deep-link");
  EXPECT_TRUE(config.plugins["updater"]["requireSignedVersion"].get<bool>());
  auto csp = csp_header(config);
  // The searched text runs from one directive into the start of the next, so an extra script
  // source after `'unsafe-eval'` would break the match.
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-eval'; style-src"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(config.csp.size(), 10u);
}

TEST(AppConfig, CapabilityGrantsExactlyTheListedOperations) {
  const Capability capability = build_app_config().capability;
  size_t entries = 0;
  // One operation may hold several entries, so names and entries are counted apart. With 106 names
  // and 107 entries, and no empty list, one operation has two. Granting a new operation means
  // updating both numbers.
  for (const auto& [name, list] : capability.allowed) entries += list.size();
  EXPECT_EQ(capability.allowed.size(), 106u);
  EXPECT_EQ(entries, 107u);
  EXPECT_TRUE(capability.denied.empty());
  const std::string app(kInterfaceOrigin);
  // `w17` is not a configured window, so the grant has to reach labels other than `main`.
  EXPECT_EQ(judge_shell_operation(capability, "plugin:window|set_title", app, "w17"), GrantVerdict::kAllowed);
  EXPECT_EQ(judge_shell_operation(capability, "plugin:window|set_icon", app, "w17"), GrantVerdict::kAllowed);
  // Grants go by operation and not by plugin: `set_title` is allowed while `hide` of the same
  // plugin is not.
  EXPECT_EQ(judge_shell_operation(capability, "plugin:window|hide", app, "main"), GrantVerdict::kNotGranted);
  EXPECT_EQ(judge_shell_operation(capability, "plugin:opener|open_path", app, "main"), GrantVerdict::kNotGranted);
  EXPECT_EQ(judge_shell_operation(capability, "plugin:updater|check", app, "main"), GrantVerdict::kNotGranted);
  // The operation is a granted one, so the page's origin is what gets it refused, with a verdict
  // distinct from `kNotGranted`.
  EXPECT_EQ(judge_shell_operation(capability, "plugin:window|set_title", "https://example.com", "main"),
            GrantVerdict::kRemotePage);
}

TEST(AppConfig, OpenerScope) {
  const Capability capability = build_app_config().capability;
  struct Case {
    std::string url;
    bool allowed;
  };
  // For the two editor schemes the rest of the URL counts too: `vscode:mcp/install?x` passes,
  // `vscode:extension/foo` does not.
  for (const auto& c : std::vector<Case>{{"https://example.com/a", true},
                                         {"http://x", true},
                                         {"mailto:a@b.c", true},
                                         {"tel:123", true},
                                         {"file:///etc/passwd", false},
                                         {"data:text/html,hi", false},
                                         {"javascript:alert(1)", false},
                                         {"vscode:mcp/install?x", true},
                                         {"vscode:extension/foo", false},
                                         {"cursor://anysphere.cursor-deeplink/mcp/install?name=q7", true},
                                         {"cursor://anysphere.cursor-deeplink/other", false}}) {
    auto verdict = judge_shell_operation(capability, "plugin:opener|open_url", kInterfaceOrigin, "main", c.url);
    // Any verdict other than `kAllowed` counts as a refusal here; which one it is stays unpinned.
    EXPECT_EQ(verdict == GrantVerdict::kAllowed, c.allowed) << c.url;
  }
  // An `https` URL fits the scope, so this shows that the scope does not make up for a foreign
  // origin.
  EXPECT_EQ(judge_shell_operation(capability, "plugin:opener|open_url", "https://evil.example", "main",
                                  std::string_view("https://x")),
            GrantVerdict::kRemotePage);
}

TEST(AppConfig, Origins) {
  struct Case {
    std::string url;
    std::string origin;
  };
  // Scheme and host are lowered, and path, query, fragment and user name are dropped. A port
  // survives unless it is the scheme's default: `:443` goes from the https URL, `:8080` stays.
  // URLs without a usable host give the text `null`.
  for (const auto& c : std::vector<Case>{{"q7app://app/index.html", "q7app://app"},
                                         {"Q7APP://APP/x?y#z", "q7app://app"},
                                         {"https://example.com:443/a", "https://example.com"},
                                         {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
                                         {"http://user@host/", "http://host"},
                                         {"about:blank", "null"},
                                         {"data:text/html,x", "null"},
                                         {"file:///tmp/a.html", "null"},
                                         {"", "null"}}) {
    EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
  }
  EXPECT_TRUE(is_interface_origin("q7app://app"));
  // The host merely starts with `app`, so a prefix comparison would wrongly accept it.
  EXPECT_FALSE(is_interface_origin("q7app://app.evil"));
  // The star takes `bbb` and the final `c` must still match; in the last check below the star
  // matches nothing at all.
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_FALSE(glob_match("a*c", "abbbd"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace q7

#include "config/assets.h"

namespace q7 {
namespace {

TEST(UiAssets, ServesTheEmbeddedInterface) {
  auto index = ui_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>q7</title>"), std::string::npos);
  EXPECT_EQ(ui_asset("/")->body, index->body);
  // Query and fragment are cut off before the lookup, so both spellings lead to the same body.
  EXPECT_EQ(ui_asset("/index.html?x=1#y")->body, index->body);
  for (const char* path : {"/main.js", "/lib/relay.js"}) {
    auto script = ui_asset(path);
    ASSERT_TRUE(script) << path;
    EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  }
  EXPECT_FALSE(ui_asset("/missing.js"));
  EXPECT_FALSE(ui_asset("/package.json")) << "the npm manifests are not part of the page";
  EXPECT_FALSE(ui_asset("/bundle/codemirror.js")) << "the bundle's entry is built, not served";
  // The parent step is not resolved: although `/index.html` exists, this path finds nothing.
  EXPECT_FALSE(ui_asset("/../index.html"));
}

}  // namespace
}  // namespace q7

namespace q7 {
namespace {

TEST(NavGuard, DecidesByScheme) {
  struct Case {
    std::string url;
    NavDecision decision;
  };
  // The scheme is compared without regard to case, and text without a scheme is refused. This list
  // is separate from the opener's scope: a `data:` URL may be navigated to here, while `open_url`
  // refuses one.
  for (const auto& c : std::vector<Case>{{"https://example.com", NavDecision::kAllow},
                                         {"HTTP://x", NavDecision::kAllow},
                                         {"about:blank", NavDecision::kAllow},
                                         {"data:text/html,x", NavDecision::kAllow},
                                         {"q7app://app/index.html", NavDecision::kAllow},
                                         {"q7proto://x/", NavDecision::kAllow},
                                         {"q7asset://localhost/a.png", NavDecision::kAllow},
                                         {"mailto:a@b.c", NavDecision::kOpenOutside},
                                         {"tel:+1", NavDecision::kOpenOutside},
                                         {"file:///etc/passwd", NavDecision::kRefuse},
                                         {"javascript:alert(1)", NavDecision::kRefuse},
                                         {"no-scheme", NavDecision::kRefuse}}) {
    EXPECT_EQ(nav_guard_decision(c.url), c.decision) << c.url;
  }
}

}  // namespace
}  // namespace q7
