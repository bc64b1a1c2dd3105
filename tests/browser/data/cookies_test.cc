/*
 * Checks the rules for which cookies a tab may write and how a saved storage state is read, by
 * calling the functions directly with no browser. Host and site come in as plain strings, the
 * clock as a number and the site rule as a callback, so each result is exact and repeatable. The
 * single-cookie tests go from name and SameSite parsing, through domain matching, to the builder
 * that combines such checks. The storage-state tests then feed whole JSON documents to the reader,
 * first ones that load and then ones refused with an exact message.
 */
#include "browser/data/cookies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace q7::browser {
namespace {

// The last two labels, or the last three under "co.uk": enough of a site rule for these hosts.
std::string test_site_of(std::string_view host) {
  // Walks dots from the right, each search starting one character before the last dot found.
  // "a.b.example.co.uk" passes three dots and gives "example.co.uk"; "example.com" runs out of
  // dots on the second search and is returned whole, as is an empty host.
  std::string h(host);
  size_t labels = h.ends_with(".co.uk") ? 3 : 2;
  size_t at = h.size();
  for (size_t n = 0; n < labels; ++n) {
    auto dot = h.rfind('.', at == 0 ? 0 : at - 1);
    if (dot == std::string::npos || at == 0) return h;
    at = dot;
  }
  return h.substr(at + 1);
}

TEST(CookieRules, NamesAndSameSite) {
  // The escaped names hold UTF-8 for U+00A0, U+3000 and U+0085, so non-ASCII spaces and controls
  // are refused while a letter such as é passes. Their literals are split before "b" because b is
  // a hex digit and would otherwise be read as part of the escape.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"session_id", true},
                                                                   {"a b", false},
                                                                   {"a,b", false},
                                                                   {"a=b", false},
                                                                   {"a;b", false},
                                                                   {"a\tb", false},
                                                                   {"a\xC2\xA0"
                                                                    "b",
                                                                    false},
                                                                   {"a\xE3\x80\x80"
                                                                    "b",
                                                                    false},
                                                                   {"a\xC2\x85"
                                                                    "b",
                                                                    false},
                                                                   {"caf\xC3\xA9", true}}) {
    EXPECT_EQ(is_cookie_name(name), ok) << name;
  }
  EXPECT_EQ(parse_same_site(std::nullopt), CookieSameSite::kLax);
  EXPECT_EQ(parse_same_site(" Strict "), CookieSameSite::kStrict);
  EXPECT_EQ(parse_same_site("NONE"), CookieSameSite::kNone);
  EXPECT_EQ(parse_same_site("lax "), CookieSameSite::kLax);
  // The message quotes the input after trimming and lowercasing, so " Relaxed" comes back as
  // “relaxed”.
  EXPECT_EQ(parse_same_site(" Relaxed").error(), "sameSite is Lax, Strict or None (got “relaxed”)");
}

TEST(CookieRules, DomainsOfTheTabsSite) {
  struct Case {
    std::string host, domain;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"a.b.example.co.uk", "a.b.example.co.uk", true},
                                         {"a.b.example.co.uk", ".B.example.co.uk", true},
                                         {"a.b.example.co.uk", "Example.CO.uk.", true},
                                         {"a.b.example.co.uk", "co.uk", false},
                                         {"a.b.example.co.uk", "c.example.co.uk", false},
                                         {"a.b.example.co.uk", "x.a.b.example.co.uk", false},
                                         {"a.b.example.co.uk", "other.co.uk", false},
                                         {"a.b.example.co.uk", "", false},
                                         {"127.0.0.1", "127.0.0.1", true},
                                         {"127.0.0.1", "0.0.1", false},
                                         {"", "example.com", false}}) {
    EXPECT_EQ(cookie_domain_matches_site(c.host, c.domain, test_site_of), c.ok) << c.host << " / " << c.domain;
  }
}

TEST(CookieRules, HttpOnlyCookies) {
  auto build = [](HttpOnlyCookieRequest r) { return build_http_only_cookie(r, test_site_of); };
  // The trailing dot on the host must be gone from the resulting domain, and the fixed now makes
  // the expiry sums below exact.
  HttpOnlyCookieRequest http{.host = "www.example.com.", .https = false, .name = "a", .value = "1", .now = 1000.5};
  auto plain = build(http);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->domain, "www.example.com");
  EXPECT_EQ(plain->path, "/");
  EXPECT_FALSE(plain->secure);
  EXPECT_TRUE(plain->http_only);
  EXPECT_FALSE(plain->expires);

  // Takes the request by value, so each case changes its own copy and the base request stays as it
  // was for the next one.
  auto with = [](HttpOnlyCookieRequest r, auto change) {
    change(r);
    return r;
  };
  EXPECT_EQ(build(with(http, [](auto& r) { r.domain = " .Example.com "; }))->domain, ".example.com");
  // A negative age is clamped to zero: the expiry is now itself, 1000.5, and not 995.5.
  EXPECT_EQ(*build(with(http, [](auto& r) { r.max_age = -5; }))->expires, 1000.5);
  EXPECT_EQ(*build(with(http, [](auto& r) { r.max_age = 60; }))->expires, 1060.5);
  // 4096 bytes is the largest value accepted; the refusal table below tries 4097.
  EXPECT_TRUE(build(with(http, [](auto& r) { r.value = std::string(4096, 'v'); })));

  HttpOnlyCookieRequest https = with(http, [](auto& r) { r.https = true; });
  EXPECT_TRUE(build(https)->secure);
  // Secure follows the page's scheme only when the request leaves it unset; an explicit false
  // holds on https.
  EXPECT_FALSE(build(with(https, [](auto& r) {
                 r.secure = false;
                 r.same_site = "lax";
               }))->secure);
  EXPECT_TRUE(build(with(https, [](auto& r) { r.name = "__Host-x"; })));

  const std::string secure_text = "a Secure cookie (SameSite=None, __Secure- / __Host- names) needs an https page";
  const std::string host_text = "a __Host- cookie has no domain and path /";
  struct Refusal {
    HttpOnlyCookieRequest request;
    std::string text;
  };
  for (const auto& [request, text] : std::vector<Refusal>{
           {with(http, [](auto& r) { r.name = "a b"; }),
            "“a b” is not a cookie name (no spaces, =, ; or control characters)"},
           {with(http, [](auto& r) { r.name = ""; }),
            "“” is not a cookie name (no spaces, =, ; or control characters)"},
           {with(http, [](auto& r) { r.value = "x;y"; }),
            "a cookie value has no ; or control characters and at most 4096 bytes"},
           {with(http, [](auto& r) { r.value = std::string(4097, 'v'); }),
            "a cookie value has no ; or control characters and at most 4096 bytes"},
           {with(http, [](auto& r) { r.domain = "other.com"; }),
            "other.com is not this tab's site (www.example.com): q7 writes cookies only for the tab's own site (a hard "
            "limit) — open a page of other.com and write them there"},
           {with(http, [](auto& r) { r.path = "a"; }), "path a must start with /"},
           {with(http, [](auto& r) { r.same_site = "relaxed"; }), "sameSite is Lax, Strict or None (got “relaxed”)"},
           {with(http, [](auto& r) { r.same_site = "none"; }), secure_text},
           {with(http, [](auto& r) { r.name = "__Host-x"; }), secure_text},
           {with(https,
                 [](auto& r) {
                   // example.com is within the tab's site, so only the __Host- rule can refuse
                   // this request.
                   r.name = "__Host-x";
                   r.domain = "example.com";
                 }),
            host_text},
           {with(https,
                 [](auto& r) {
                   r.name = "__Host-x";
                   r.path = "/a";
                 }),
            host_text},
           {with(http, [](auto& r) { r.max_age = std::numeric_limits<double>::infinity(); }),
            "maxAge is a number of seconds"},
       }) {
    auto built = build(request);
    // Stops the test if a request was accepted, since the result then has no error to read on the
    // next line.
    ASSERT_FALSE(built) << text;
    EXPECT_EQ(built.error(), text);
  }
}

TEST(StorageState, CookiesAndTheOriginsLocalStorage) {
  // The second cookie's path lacks a leading slash, which the builder above refuses but the reader
  // replaces with "/". Of the three origins, the first matches the page despite its final slash,
  // the second belongs to another site, and the third matches but adds no entries.
  Json state = {{"cookies",
                 {{{"name", "sid"},
                   {"value", "1"},
                   {"domain", "Example.com."},
                   {"path", "/app"},
                   {"expires", -1},
                   {"httpOnly", true}},
                  {{"name", "t"},
                   {"value", "2"},
                   {"domain", ".other.org"},
                   {"expires", 1.9e9},
                   {"sameSite", "None"},
                   {"path", "x"}}}},
                {"origins",
                 {{{"origin", "https://www.example.com/"}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}},
                  {{"origin", "https://other.org"}, {"localStorage", {{{"name", "o"}, {"value", "w"}}}}},
                  {{"origin", "https://www.example.com"}, {"localStorage", Json::array()}}}}};
  auto clean = read_storage_state(state, "https://www.example.com", false, test_site_of);
  ASSERT_TRUE(clean) << clean.error();
  ASSERT_EQ(clean->cookies.size(), 2u);
  const auto& sid = clean->cookies[0];
  EXPECT_EQ(sid.domain, "example.com");
  EXPECT_EQ(sid.path, "/app");
  // An expires of -1 means a session cookie, so no expiry is set.
  EXPECT_FALSE(sid.expires);
  EXPECT_TRUE(sid.http_only);
  // Unlike the builder, the reader doesn't take Secure from the https origin; the next cookie gets
  // it from SameSite=None.
  EXPECT_FALSE(sid.secure);
  const auto& t = clean->cookies[1];
  EXPECT_EQ(t.domain, ".other.org");
  EXPECT_EQ(t.path, "/");
  EXPECT_EQ(*t.expires, 1.9e9);
  EXPECT_TRUE(t.secure);
  EXPECT_EQ(clean->local_storage, (std::vector<StorageEntry>{{"k", "v"}}));
  EXPECT_TRUE(clean->skipped.empty());

  // Passes the same state as a JSON string holding its serialized text, which must be parsed
  // first. With the flag true, a cookie outside the page's site is left out and listed in skipped
  // as "name (domain)", and the rest still load.
  auto guest = read_storage_state(Json(state.dump()), "https://www.example.com/", true, test_site_of);
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ(guest->cookies.size(), 1u);
  EXPECT_EQ(guest->skipped, std::vector<std::string>{"t (.other.org)"});
  EXPECT_EQ(guest->local_storage.size(), 1u);

  auto no_cookies = read_storage_state(Json::object(), "https://www.example.com", false, test_site_of);
  ASSERT_TRUE(no_cookies);
  EXPECT_TRUE(no_cookies->cookies.empty());
}

TEST(StorageState, RefusalsLoadNothing) {
  const std::string pass = "pass state: {cookies: [...], origins: [...]} (Playwright's storage state)";
  // Turns success into the text "loaded", so a state accepted by mistake shows up as a plain
  // mismatch with the expected message.
  auto error = [](const Json& state) {
    auto read = read_storage_state(state, "https://example.com", false, test_site_of);
    return read ? std::string("loaded") : read.error();
  };
  // Text that parses to an array gets the same refusal as an array passed directly; only text that
  // doesn't parse gets the JSON error.
  EXPECT_EQ(error(Json("[1, 2]")), pass);
  EXPECT_EQ(error(Json::array()), pass);
  EXPECT_TRUE(error(Json("{nope")).starts_with("state is not JSON ("));
  // The index counts from zero: the valid cookie is at 0, so the bad one is at 1, and it makes the
  // whole load fail.
  const std::string needs = "cookies[1] needs a name, a value and a domain (no ; or control characters)";
  Json good = {{"name", "a"}, {"value", "1"}, {"domain", "example.com"}};
  // Each entry breaks one requirement: no domain, an empty name, a semicolon in the value, a
  // number as value, and a domain with nothing left once spaces and dots are stripped.
  for (const auto& bad : {Json{{"name", "a"}, {"value", "1"}}, Json{{"name", ""}, {"value", "1"}, {"domain", "x.com"}},
                          Json{{"name", "a"}, {"value", "1;"}, {"domain", "x.com"}},
                          Json{{"name", "a"}, {"value", 1}, {"domain", "x.com"}},
                          Json{{"name", "a"}, {"value", "1"}, {"domain", " .. "}}}) {
    EXPECT_EQ(error(Json{{"cookies", {good, bad}}}), needs) << bad.dump();
  }
  EXPECT_EQ(
      error(Json{{"cookies", {good, {{"name", "b"}, {"value", "1"}, {"domain", "x.com"}, {"sameSite", "Sometimes"}}}}}),
      "cookies[1]: sameSite is Lax, Strict or None (got “sometimes”)");
  Json many = Json::array();
  for (int i = 0; i < 3000; ++i)
    many.push_back({{"name", fmt::format("n{}", i)}, {"value", "v"}, {"domain", "example.com"}});
  EXPECT_EQ(error(Json{{"cookies", many}}), "loaded");
  Json one = {{"origin", "https://example.com"}, {"localStorage", {{{"name", "k"}, {"value", "v"}}}}};
  // Cookies and storage entries share one limit: 3000 cookies load alone, but one localStorage
  // entry for the page's origin makes 3001.
  EXPECT_EQ(error(Json{{"cookies", many}, {"origins", {one}}}), "at most 3000 cookies and storage entries in one load");
}

}  // namespace
}  // namespace q7::browser
