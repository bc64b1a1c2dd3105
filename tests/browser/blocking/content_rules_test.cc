// The compiled content rules are checked with WebKit's own content-blocker compiler: the built-in list and the
// compiler's rule shapes are accepted, a malformed list is not.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "browser/blocking/filter_list.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

// Saves `json` under `id` in a fresh filter store and runs the main loop until WebKit answers; the error text
// when WebKit refused the rules.
std::optional<std::string> webkit_compile(const std::string& json, const std::string& id) {
  test::TempDir dir;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.path().c_str());
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  struct Outcome {
    GMainLoop* loop;
    std::optional<std::string> error;
    bool done = false;
  } outcome{g_main_loop_new(nullptr, false), std::nullopt};
  webkit_user_content_filter_store_save(
      store, id.c_str(), bytes, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        auto* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (filter) webkit_user_content_filter_unref(filter);
        if (error) {
          out->error = error->message;
          g_error_free(error);
        }
        out->done = true;
        g_main_loop_quit(out->loop);
      },
      &outcome);
  if (!outcome.done) g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  g_bytes_unref(bytes);
  g_object_unref(store);
  return outcome.error;
}

TEST(ContentRules, WebKitAcceptsTheCompiledLists) {
  EXPECT_EQ(webkit_compile(builtin_filter_list().json, "seed"), std::nullopt);
  auto shapes = parse_filter_list(
      "||example.com^\n||ads.example/tr^$third-party\n|ads.example/|\n/ads/*.js$script,image\n"
      "x$~script,match-case\n$third-party,domain=a.com|~b.com\n@@||example.com^$document\n"
      "@@||example.com^$elemhide\n@@$ghide,domain=a.com\n@@||example.com^$script\n##.ad\n~c.com##.ad2\n"
      "example.com##div:has(> .ad)\nb.com#@#.ad2\n*$popup,domain=p.com\n");
  EXPECT_EQ(shapes.skipped, 0u);
  EXPECT_EQ(webkit_compile(shapes.json, "shapes"), std::nullopt) << shapes.json;
  EXPECT_NE(webkit_compile(R"([{"trigger":{"url-filter":"a"},"action":{"type":"nonsense"}}])", "bad"), std::nullopt);
}

}  // namespace
}  // namespace q7::browser
