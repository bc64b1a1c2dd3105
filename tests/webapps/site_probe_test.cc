// Reading sites before install, against a loopback site.
#include "webapps/site_probe.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_env.h"
#include "webapps/install.h"

namespace q7::webapps {
namespace {

// A PNG signature and enough bytes to pass as an icon.
std::string png_bytes(size_t size) {
  // The literal is the eight signature bytes. Padding with 0x01 brings the total to `size`, so
  // png_bytes(20) is 8 + 12 bytes. A size below 8 would cut the signature itself.
  std::string out = "\x89PNG\r\n\x1a\n";
  out.resize(size, '\x01');
  return out;
}

// A loopback port that was free a moment ago and has no listener now.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value initialization leaves sin_port at 0, which makes bind pick a free port. getsockname then
  // writes that port back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A loopback HTTP site that lives as long as the object. Tests add their routes after
// construction, and a path without a route answers 404, which several tests use as the failing
// download.
class Site {
 public:
  Site() {
    // Binding here, before the thread exists, means port_ is set once and url() is valid as soon
    // as the constructor returns. The thread only accepts connections. The wait below keeps a
    // request or an early stop() from coming before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Site() {
    // stop() makes listen_after_bind() return, which lets join() finish. In the other order join()
    // would wait forever, and destroying a thread that was never joined ends the program.
    server_.stop();
    thread_.join();
  }
  // The handler owns the body and copies it into each response, so one route can be read
  // repeatedly. httplib matches `path` as a regular expression against the whole request path: "/"
  // does not also answer "/i.png".
  void serve(const std::string& path, std::string body, const std::string& type, int status = 200) {
    server_.Get(path, [body = std::move(body), type, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    server_.Get(path, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  }
  // For routes that serve() can't express: handlers that sleep, wait for the test or count
  // requests.
  httplib::Server& server() { return server_; }
  // `path` must start with a slash or be empty. The text before the port is 17 characters long,
  // and AgentReadsNeverReachLocalAddresses cuts the port out by that number, so change both
  // together.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The manifest wins over the page's own title, and its icons come before the page's link. Being
// listed and being stored are separate: the first candidate stays in `icons` although its download
// turns out to be HTML, while `icon` takes the next one.
TEST(SiteProbe, ReadsTheManifestAndStoresTheFirstIconThatIsAnImage) {
  Site site;
  site.serve("/app/", R"(<html><head><title>Ignored</title><link rel="manifest" href="/m.json">
      <link rel="icon" href="/page.png" sizes="16x16"></head></html>)",
             "text/html");
  site.serve("/m.json", R"({"name":"Mail Site","start_url":"/app/","theme_color":"#123456",
      "icons":[{"src":"/html-as-png.png","sizes":"512x512","type":"image/png"},
               {"src":"/big.png","sizes":"512x512","type":"image/png"}]})",
             "application/manifest+json");
  // The declared type says PNG but the body is HTML. At 74 bytes it is longer than the 64-byte
  // icons other tests accept, so its content and not its length must rule it out.
  site.serve("/html-as-png.png", "<!doctype html><html><body>Not found, but a long enough page</body></html>",
             "image/png");
  site.serve("/big.png", png_bytes(600), "image/png");

  // Without a tab head the page itself is downloaded from the address.
  auto suggestion = read_page_install_metadata(site.url("/app/"), std::nullopt);
  ASSERT_TRUE(suggestion) << suggestion.error();
  EXPECT_EQ(suggestion->name, "Mail Site");
  EXPECT_TRUE(suggestion->hasManifest);
  EXPECT_EQ(suggestion->manifestUrl, site.url("/m.json"));
  EXPECT_EQ(suggestion->themeColor, "#123456");
  // Two icons from the manifest and one from the page make three. More are allowed, because
  // fallback addresses may follow.
  ASSERT_GE(suggestion->icons.size(), 3u);
  EXPECT_EQ(suggestion->icons[0].url, site.url("/html-as-png.png"));
  ASSERT_TRUE(suggestion->icon);
  // These characters are the PNG signature in base64. The last "o" also covers the top two bits of
  // the ninth byte, which are zero for the 0x01 padding.
  EXPECT_TRUE(suggestion->icon->starts_with("data:image/png;base64,iVBORw0KGgo")) << *suggestion->icon;

  // The order of the keys is checked as well as their presence. backgroundColor and shortcuts must
  // appear even though this manifest gives neither.
  auto answer = site_suggestion_to_ordered(*suggestion);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "startUrl", "scope", "themeColor", "backgroundColor", "manifestUrl",
                                            "hasManifest", "shortcuts", "icons", "icon"}));
}

// Each failure here costs only the details it would have supplied, and the call still succeeds.
// Only an address that isn't http(s) is an error.
TEST(SiteProbe, DegradesQuietlyWhenPartsFail) {
  Site site;
  site.serve("/gone", "<html><head><link rel=manifest href=/m.json></head></html>", "text/html", 404);
  site.serve("/broken-manifest", "<html><head><link rel=manifest href=/m.json></head></html>", "text/html");
  // The body is a valid manifest, so only the 500 status can be the reason it is not used.
  site.serve("/m.json", R"({"name":"x"})", "application/json", 500);
  site.redirect("/old", "/new/page");
  // The relative icon address shows which base was used: against the final /new/page it becomes
  // /new/rel.png, against the requested /old it would be /rel.png.
  site.serve("/new/page", "<html><head><link rel=icon href=rel.png></head></html>", "text/html");

  auto gone = read_page_install_metadata(site.url("/gone"), std::nullopt);
  ASSERT_TRUE(gone) << gone.error();
  std::vector<std::string> urls;
  for (const auto& icon : gone->icons) urls.push_back(icon.url);
  // With nothing usable in the page, the two conventional addresses at the site's root remain as
  // candidates. Neither has a route here, so `icon` stays empty. Their order is left open.
  EXPECT_THAT(urls, testing::UnorderedElementsAre(site.url("/apple-touch-icon.png"), site.url("/favicon.ico")));
  EXPECT_FALSE(gone->hasManifest);
  EXPECT_FALSE(gone->icon);

  auto broken = read_page_install_metadata(site.url("/broken-manifest"), std::nullopt);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->hasManifest);
  // A manifest that could not be read leaves no address behind either, so the suggestion doesn't
  // point to a file that failed.
  EXPECT_FALSE(broken->manifestUrl);

  auto moved = read_page_install_metadata(site.url("/old"), std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->startUrl, site.url("/new/page"));
  ASSERT_FALSE(moved->icons.empty());
  EXPECT_EQ(moved->icons[0].url, site.url("/new/rel.png"));

  // A port nobody listens on: a suggestion from the address alone.
  int closed_port = unused_port();
  auto unreachable = read_page_install_metadata("http://127.0.0.1:" + std::to_string(closed_port) + "/", std::nullopt);
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_FALSE(unreachable->icon);
  // The candidates are derived from the address alone, so they are listed even though nothing
  // could be downloaded.
  EXPECT_FALSE(unreachable->icons.empty());

  EXPECT_EQ(read_page_install_metadata("ftp://x.test", std::nullopt).error(), "only http(s) sites can be installed");
  // With a tab head the tab's address is the one judged, not the typed "x". The message says
  // "pages" here and "sites" above, which tells the two paths apart.
  EXPECT_EQ(read_page_install_metadata("x", TabHead{"about:blank", "<head></head>"}).error(),
            "only http(s) pages can be installed");
}

// Candidates 0 to 5 answer 404 and the seventh, /i6.png, is a good image. An empty `icon`
// therefore shows that the search stopped after six.
TEST(SiteProbe, TriesOnlyTheFirstSixIconCandidates) {
  Site site;
  std::string links;
  for (int i = 0; i < 7; ++i) {
    // Sizes fall from 200 for i = 0 to 140 for i = 6, so document order and largest-first order
    // agree and /i6.png is at index 6 either way.
    links += "<link rel=icon sizes=" + std::to_string(200 - i * 10) + "x" + std::to_string(200 - i * 10) + " href=/i" +
             std::to_string(i) + ".png>";
  }
  site.serve("/", "<html><head>" + links + "</head></html>", "text/html");
  site.serve("/i6.png", png_bytes(100), "image/png");
  auto suggestion = read_page_install_metadata(site.url("/"), std::nullopt);
  ASSERT_TRUE(suggestion);
  ASSERT_GE(suggestion->icons.size(), 7u);
  EXPECT_EQ(suggestion->icons[6].url, site.url("/i6.png"));
  EXPECT_FALSE(suggestion->icon);
}

// The two kinds of body end differently at their limits: a page is cut and still used, since its
// head comes first, while an icon that is too small or too large is dropped whole.
TEST(SiteProbe, BodiesStopAtTheirLimits) {
  Site site;
  site.serve("/huge", std::string(5'000'000, 'a'), "text/html");
  site.serve("/tiny.png", png_bytes(20), "image/png");
  // In base64 these bytes become 266,668 characters (66,667 groups of four), which is over 256 kB
  // whether a kB is 1000 or 1024 bytes.
  site.serve("/large.png", png_bytes(200'000), "image/png");
  // Served as text/plain, so only the bytes can show that this is an SVG.
  site.serve("/icon.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "text/plain");
  auto client = make_site_client();
  auto page = fetch_page_text(*client, site.url("/huge"), kPageLimit);
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(page->text);
  EXPECT_EQ(page->text->size(), kPageLimit);
  EXPECT_FALSE(fetch_icon(*client, site.url("/tiny.png")));
  EXPECT_FALSE(fetch_icon(*client, site.url("/large.png")));
  auto svg = fetch_icon(*client, site.url("/icon.svg"));
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with("data:image/svg+xml;base64,"));
  // A data: URL comes back unchanged with no download. Its payload is only 8 bytes, fewer than the
  // 20-byte download refused above.
  EXPECT_EQ(fetch_icon(*client, "data:image/png;base64,iVBORw0KGgo="), "data:image/png;base64,iVBORw0KGgo=");
}

// The bytes decide before the declared type: JPEG bytes declared as image/png are image/jpeg. The
// declared type counts only for binary data without a known signature, and text that isn't SVG is
// refused whatever it claims to be.
TEST(SiteProbe, SniffsImageTypes) {
  // Control bytes that match no signature and don't look like text, so these cases depend on the
  // declared type. A full image/avif is kept, a bare "image" is not.
  const std::string binary = "\x01\x02\x03";
  struct Case {
    std::string bytes;
    std::string declared;
    // Empty means the bytes are not accepted as an image. Samples with zero bytes pass an explicit
    // length, because a plain literal would end at the first zero.
    std::optional<std::string> type;
  } cases[] = {
      {"\x89PNG....", "", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/png", "image/jpeg"},
      {"GIF89a", "", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "", "image/webp"},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "", std::nullopt},  // not more than 12 bytes
      {std::string("\0\0\1\0\1\0", 6), "", "image/x-icon"},
      {"  <svg>", "text/plain", "image/svg+xml"},
      {"<SVG>", "image/svg+xml", std::nullopt},
      {binary + "avif data", "image/avif", "image/avif"},
      {binary + "data", "image", std::nullopt},
      {"<!doctype html><p>Not found</p>", "image/png", std::nullopt},
      {"\xEF\xBB\xBFplain text", "image/png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.bytes, c.declared), c.type) << c.bytes;
}

TEST(SiteProbe, ChecksIconsGivenAsText) {
  Site site;
  site.serve("/i.png", png_bytes(64), "image/png");
  site.serve("/page", "<html>not an image at all, but long enough to be one</html>", "image/png");
  // Blank text is a valid answer with an empty icon, not an error.
  EXPECT_EQ(check_web_app_icon("   "), "");
  EXPECT_EQ(check_web_app_icon("data:").error(), "icon: a data:image/…;base64 URL under 256 kB is expected");
  EXPECT_EQ(check_web_app_icon("data:text/plain;base64,AAAA").error(),
            "icon: a data:image/…;base64 URL under 256 kB is expected");
  // Surrounding spaces are trimmed before the check, and the URL is otherwise kept as given.
  EXPECT_EQ(check_web_app_icon(" data:image/png;base64,iVBORw0KGgo= "), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(check_web_app_icon("ftp://x.test/i.png").error(),
            "icon: give an http(s) image address or a data:image/…;base64 URL");
  auto fetched = check_web_app_icon(site.url("/i.png"));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(fetched->starts_with("data:image/png;base64,"));
  // The server calls this page image/png, yet the check fails on its content. The message repeats
  // the address so that the user sees which one was tried.
  EXPECT_EQ(check_web_app_icon(site.url("/page")).error(), "icon: no image under 256 kB at " + site.url("/page"));
}

TEST(SiteProbe, RefreshesNameAndIconAndGivesUpOnSlowSites) {
  Site site;
  site.serve("/", "<html><head><title>Chat Place</title><link rel=icon href=/i.png></head></html>", "text/html");
  site.serve("/i.png", png_bytes(64), "image/png");
  // The handler captures nothing, so it can go on sleeping after the caller has given up. Its page
  // links the same good icon, so the time limit alone explains the missing result.
  site.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("<html><head><link rel=icon href=/i.png></head></html>", "text/html");
  });
  auto facts = refresh_site_facts(site.url("/"));
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->name, "Chat Place");
  EXPECT_TRUE(facts->icon);
  // Twenty seconds is far more than loopback needs, so only the 100 ms call below tests the limit.
  EXPECT_TRUE(site_icon_within(site.url("/"), std::chrono::seconds(20)));
  EXPECT_FALSE(site_icon_within(site.url("/slow"), std::chrono::milliseconds(100)));
}

// The tab's answer is a JSON array of address and head, possibly encoded a second time as a
// string. A missing head, an address that isn't text, an object or invalid JSON all give no
// result.
TEST(SiteProbe, AnOpenTabGivesTheAddressAndHead) {
  struct Case {
    std::string value;
    std::optional<std::string> address;
  } cases[] = {
      {R"(["https://a.test/x","<head></head>"])", "https://a.test/x"},
      {R"("[\"https://a.test/y\",\"\"]")", "https://a.test/y"},  // encoded once more
      {R"(["https://a.test/x"])", std::nullopt},
      {R"([1,"<head></head>"])", std::nullopt},
      {R"({"href":"https://a.test/"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto head = read_tab_head_value(c.value);
    EXPECT_EQ(head ? std::optional(head->address) : std::nullopt, c.address) << c.value;
  }

  // Only the manifest and icons are downloaded: the page itself has no route, and the typed address is ignored.
  Site site;
  site.serve("/touch.png", png_bytes(64), "image/png");
  // From /open/page, "../touch.png" resolves to /touch.png, the one route served. Reading the page
  // again or using "ignored.test" as the base could not produce this icon.
  auto suggestion =
      read_page_install_metadata("ignored.test", TabHead{site.url("/open/page"),
                                                         "<head><title>Open Tab</title><link rel=apple-touch-icon "
                                                         "href=../touch.png></head>"});
  ASSERT_TRUE(suggestion) << suggestion.error();
  EXPECT_EQ(suggestion->name, "Open Tab");
  EXPECT_EQ(suggestion->startUrl, site.url("/open/page"));
  EXPECT_TRUE(suggestion->icon);
}

// An icon is a bonus: the install stores it when the site delivers one in time and otherwise
// succeeds without it.
TEST(SiteProbe, InstallTakesTheSiteIconOrGoesOnWithoutIt) {
  Site site;
  site.serve("/", "<html><head><link rel=icon href=/i.png></head></html>", "text/html");
  site.serve("/i.png", png_bytes(64), "image/png");
  // A site that answers only once the test is over: the install gives up on it after its own limit.
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`, since the test thread sets it and a server thread reads it.
  bool over = false;
  site.server().Get("/stuck/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // The 30 seconds are a backstop that frees the server thread even if the test never sets
    // `over`.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return over; });
    res.set_content("<html></html>", "text/html");
  });
  test::TempDir dir;
  WebAppsState state;
  state.data_dir = [&] { return std::expected<std::filesystem::path, std::string>(dir.path()); };
  // The real probe is plugged in here. save_web_app chooses the limit, so the stuck site below
  // exercises the limit a real install uses.
  state.site_icon = [](const std::string& address, std::chrono::milliseconds limit) {
    return site_icon_within(address, limit);
  };

  auto found = save_web_app(state, InstallArgs{.startUrl = site.url("/")});
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->icon);
  EXPECT_TRUE(found->icon->starts_with("data:image/png;base64,"));

  auto stuck = save_web_app(state, InstallArgs{.startUrl = site.url("/stuck/")});
  {
    // The handler is released before the assertions: a failing ASSERT returns at once, and the
    // server thread would otherwise still be waiting. Setting `over` under the lock keeps the
    // handler from missing the change between its check and its sleep.
    std::lock_guard lock(mutex);
    over = true;
  }
  cv.notify_all();
  ASSERT_TRUE(stuck) << stuck.error();
  EXPECT_FALSE(stuck->icon);
  EXPECT_EQ(state.apps.size(), 2u);
}

// With kPublicOnly a loopback address, written as a number or as localhost, must be refused before
// any request goes out. The request counter checks that, beyond the error text.
TEST(SiteProbe, AgentReadsNeverReachLocalAddresses) {
  Site site;
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> requests = 0;
  // Matches every path, so a request for a page, manifest or icon would be counted.
  site.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("<title>Local</title>", "text/html");
  });
  std::string port = std::to_string(std::stoi(site.url("").substr(17)));
  for (const std::string& address : {site.url("/"), "http://localhost:" + port + "/"}) {
    auto read = read_page_install_metadata(address, std::nullopt, SiteReach::kPublicOnly);
    ASSERT_FALSE(read) << address;
    EXPECT_EQ(read.error(), kPrivateSiteRefusal);
    // A page read from a tab still fetches its icons: refused alike.
    auto from_tab = read_page_install_metadata(address, TabHead{address, "<title>T</title>"}, SiteReach::kPublicOnly);
    ASSERT_FALSE(from_tab);
    EXPECT_EQ(from_tab.error(), kPrivateSiteRefusal);
    auto icon = check_web_app_icon(address + "i.png", SiteReach::kPublicOnly);
    ASSERT_FALSE(icon);
    EXPECT_TRUE(icon.error().starts_with("icon: q7 does not let agents")) << icon.error();
    EXPECT_FALSE(refresh_site_facts(address, SiteReach::kPublicOnly));
  }
  EXPECT_EQ(requests.load(), 0);
  // The counterpart to the zero above: with the default reach the same site is read and counted,
  // so the counter does work.
  auto user = read_page_install_metadata(site.url("/"), std::nullopt);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->name, "Local");
  EXPECT_GT(requests.load(), 0);
}

}  // namespace
}  // namespace q7::webapps
