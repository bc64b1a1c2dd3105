/*
 * Pins how typed text turns into an address to open, mostly with tables of inputs and exact
 * results. The layers are tested from the bottom up: the URL parser, then the classifier that
 * sorts text into address, search or error, then the resolver that adds search engines and
 * keywords. In between come helpers for passwords, addresses that may be browsed, refused ports
 * and search suggestions. The tests share no fixture; settings are JSON passed into each call.
 * Error texts are compared word for word, so rewording one breaks these tests.
 */
#include "browser/address/address.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/address/url.h"

namespace q7::browser {
namespace {

using K = AddressInput::Kind;

TEST(UrlParser, SerializesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"http:example.com", "http://example.com/"},
      {"HTTPS://Example.COM:443/a/../b/./c?q=1 2#f g", "https://example.com/b/c?q=1%202#f%20g"},
      {"http://user:pw@h.com:8080", "http://user:pw@h.com:8080/"},
      {"http://[0:0::1]:80/x", "http://[::1]/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://h\\a\\b", "http://h/a/b"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:a@b.com", "mailto:a@b.com"},
      {"about:blank?x", "about:blank?x"},
      {"localhost:3000", "localhost:3000"},
      {"http://ExAmple.xn--p1ai/", "http://example.xn--p1ai/"},
      {"http://bücher.de/", "http://xn--bcher-kva.de/"},
      {"http://h:99999/", nullptr},
      {"http://a b/", nullptr},
      {"http://", nullptr},
      {"http://256.1.1.1/", nullptr},
      {"example.com", nullptr},
      {"1.2.3.4:80", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url) << c.input << " -> " << (url ? url->serialize() : "");
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialize(), c.expected) << c.input;
    }
  }
  EXPECT_EQ(parse_url("https://h.com:8443/x").value().origin(), "https://h.com:8443");
  // The classifier gives the same words for example.com:99999 in the next test.
  EXPECT_EQ(parse_url("http://h:x/").error(), "invalid port number");
}

TEST(AddressInputClassify, Table) {
  struct Case {
    const char* input;
    K kind;
    const char* text;
  } cases[] = {
      {"  ABOUT:BLANK ", K::kUrl, "about:blank"},
      {"about:blank#x", K::kError, "about: links are not opened in the built-in browser"},
      {"", K::kError, "empty address"},
      {"   ", K::kError, "empty address"},
      {"localhost:3000", K::kUrl, "http://localhost:3000/"},
      {"Example.COM", K::kUrl, "https://example.com/"},
      {"192.168.1.10:8080/x", K::kUrl, "http://192.168.1.10:8080/x"},
      {"site.test", K::kUrl, "http://site.test/"},
      {"printer.local/a", K::kUrl, "http://printer.local/a"},
      {"[::1]:8080", K::kUrl, "http://[::1]:8080/"},
      {"example.com:abc", K::kError, "example.com: links are not opened in the built-in browser"},
      {"example.com:8080", K::kUrl, "https://example.com:8080/"},
      {"two words", K::kSearch, "two words"},
      {"word", K::kSearch, "word"},
      {"my_host.com", K::kSearch, "my_host.com"},
      {"mailto:a@b.com", K::kError, "mailto: links are not opened in the built-in browser"},
      {"javascript:alert(1)", K::kError, "javascript: links are not opened in the built-in browser"},
      {"file:///etc/passwd", K::kError, "file: links are not opened in the built-in browser"},
      {".example.com", K::kSearch, ".example.com"},
      {"example.com.", K::kSearch, "example.com."},
      {"http:example.com", K::kUrl, "http://example.com/"},
      {"example.com:99999", K::kError, "invalid port number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_address_input(c.input), (AddressInput{c.kind, c.text})) << c.input;
  }
}

TEST(AddressHelpers, TemplatesPasswordsAndSchemes) {
  // The first %s alone is filled, and a template without one comes back unchanged. A typed plus
  // becomes %2B, because a bare + stands for a space.
  EXPECT_EQ(fill_search_template("https://s/?q=%s&x=%s", "a b&c"), "https://s/?q=a+b%26c&x=%s");
  EXPECT_EQ(fill_search_template("https://s/?q=%s", "\xC3\xA9+"), "https://s/?q=%C3%A9%2B");
  EXPECT_EQ(fill_search_template("https://s/", "x"), "https://s/");

  // An empty password does not count as one. Stripping keeps the user name, and the @ goes too
  // when there is none; no result means there was nothing to strip or the scheme is not handled.
  EXPECT_FALSE(has_url_password("https://user:@h.com/"));
  EXPECT_EQ(strip_url_password("https://user:pw@h.com/p?q"), "https://user@h.com/p?q");
  EXPECT_EQ(strip_url_password("https://:pw@h.com/"), "https://h.com/");
  EXPECT_FALSE(strip_url_password("ssh://u:p@h.com/"));
  EXPECT_FALSE(strip_url_password("https://h.com/"));
  // The message names the host and leaves out the user name and password.
  EXPECT_EQ(url_password_refusal(" https://u:p@bank.com/ "),
            fmt::format("the sign-in in this address (bank.com){}", kPasswordFieldRefusal));
  EXPECT_FALSE(url_password_refusal("https://bank.com/"));

  EXPECT_TRUE(is_http_or_file_url("file:///a"));
  EXPECT_FALSE(is_http_or_file_url("not an address"));
}

TEST(AddressHelpers, BrowsableAddresses) {
  // Pages of these origins are refused, with or without the closing slash in the list. The port is
  // part of the match: 5173 is refused and 5174 is not. The about: names are case-sensitive, so
  // about:Blank fails.
  std::vector<std::string> origins = {"q7app://app", "http://localhost:5173/"};
  struct Case {
    const char* address;
    bool browsable;
  } cases[] = {
      {"about:blank?x", true},
      {"about:srcdoc", true},
      {"about:Blank", false},
      {"about:settings", false},
      {"data:text/html,x", true},
      {"blob:http://a/1", true},
      {"file:///etc/passwd", false},
      {"q7app://app/index.html", false},
      {"http://Q7ASSET.localhost/x", false},
      {"http://localhost:5173/a", false},
      {"http://localhost:5174/a", true},
      {"https://example.com/", true},
      {"javascript:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_browsable_address(c.address, origins), c.browsable) << c.address;
}

TEST(AddressHelpers, PortsWebEnginesRefuse) {
  // An empty value means no port is refused, which is also the answer for text that is no address.
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"http://localhost:6000/", 6000},   {"https://127.0.0.1:6667/x", 6667}, {"http://[::1]:25", 25},
      {"http://localhost:5999/", {}},     {"http://localhost:3000/", {}},     {"https://example.com/", {}},
      {"http://example.com:80/", {}},     {"ftp://example.com:21/", {}},      {"not an address", {}},
      {"http://localhost:10080/", 10080},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(refused_web_port(address), port) << address;
}

TEST(AddressHelpers, SearchSuggestions) {
  // The second element holds the suggestions: they are trimmed, and empty strings and the number 5
  // are dropped. An answer of another shape gives an empty list, not an error.
  EXPECT_EQ(read_search_suggestions(R"(["q",["  one ","two","",5]])", 6), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(read_search_suggestions(R"({"a":1})", 6).empty());
  EXPECT_EQ(read_search_suggestions(R"(["q",["one","two"]])", 1), (std::vector<std::string>{"one"}));
  // Text of 300 characters is cut to 200.
  auto long_one = read_search_suggestions(fmt::format(R"(["q",["{}"]])", std::string(300, 'x')), 6);
  EXPECT_EQ(long_one.at(0).size(), 200u);
}

Json settings(const char* browser) { return Json{{"browser", Json::parse(browser)}}; }

TEST(AddressResolve, EnginesAndKeywords) {
  const std::string google = "https://www.google.com/search?q=";
  EXPECT_EQ(resolve_address_input(Json::object(), "two words").value(), google + "two+words");
  EXPECT_EQ(resolve_address_input(settings(R"({"searchEngine":"bing"})"), "a b").value(),
            "https://www.bing.com/search?q=a+b");
  // Engine names are case-sensitive, so "Bing" is unknown and falls back to the default. A custom
  // template falls back the same way when it is not a web address or has no %s.
  EXPECT_EQ(resolve_address_input(settings(R"({"searchEngine":"Bing"})"), "a b").value(), google + "a+b");
  EXPECT_EQ(resolve_address_input(settings(R"({"searchEngine":"custom","searchCustom":"https://s.io/?q=%s"})"), "a b")
                .value(),
            "https://s.io/?q=a+b");
  EXPECT_EQ(
      resolve_address_input(settings(R"({"searchEngine":"custom","searchCustom":"ftp://s.io/?q=%s"})"), "a b").value(),
      google + "a+b");
  EXPECT_EQ(
      resolve_address_input(settings(R"({"searchEngine":"custom","searchCustom":"https://s.io/"})"), "a b").value(),
      google + "a+b");

  EXPECT_EQ(resolve_address_input(Json::object(), "gh two words").value(), "https://github.com/search?q=two+words");
  EXPECT_EQ(resolve_address_input(Json::object(), "GH x").value(), "https://github.com/search?q=x");
  // The keyword is looked for before the rest is judged, so example.com here is searched for and
  // not opened.
  EXPECT_EQ(resolve_address_input(Json::object(), "gh example.com").value(), "https://github.com/search?q=example.com");
  // With nothing after it, gh is an ordinary search word.
  EXPECT_EQ(resolve_address_input(Json::object(), "gh   ").value(), google + "gh");
  EXPECT_EQ(resolve_address_input(Json::object(), "gh  a  b ").value(), "https://github.com/search?q=a++b");
  // An empty list turns the built-in keywords off; a value that is no list leaves them in place.
  EXPECT_EQ(resolve_address_input(settings(R"({"searchKeywords":[]})"), "gh x").value(), google + "gh+x");
  EXPECT_EQ(resolve_address_input(settings(R"({"searchKeywords":{}})"), "gh x").value(),
            "https://github.com/search?q=x");
  auto user = settings(R"({"searchKeywords":[{"keyword":"a b","url":"https://x/?q=%s"},
                                             {"keyword":"k","url":"ftp://x/?q=%s"},
                                             ["k","K","https://first/?q=%s"],
                                             {"keyword":"k","url":"https://second/?q=%s"}]})");
  // The keyword with a space and the ftp address are dropped. The array form and the duplicate k
  // both stay, which makes 2, and the lookup takes the first.
  EXPECT_EQ(load_keywords(user).size(), 2u);
  EXPECT_EQ(resolve_address_input(user, "k z").value(), "https://first/?q=z");
  EXPECT_EQ(resolve_address_input(Json::object(), "mailto:x@y.z").error(),
            "mailto: links are not opened in the built-in browser");

  // A keyword search counts as false here, and blank text is an error instead of false.
  EXPECT_EQ(input_is_search(Json::object(), "gh x"), false);
  EXPECT_EQ(input_is_search(Json::object(), "localhost:3000"), false);
  EXPECT_EQ(input_is_search(Json::object(), "two words"), true);
  EXPECT_EQ(input_is_search(Json::object(), "   ").error(), "empty address");
  EXPECT_FALSE(keyword_is_usable({std::string(33, 'k'), "", "https://x/?q=%s"}));
  // The built-in keywords have to pass the same check as the 33-letter one that fails above.
  for (const auto& k : builtin_keywords()) EXPECT_TRUE(keyword_is_usable(k)) << k.keyword;
  EXPECT_EQ(builtin_search_engines().size(), 10u);
}

}  // namespace
}  // namespace q7::browser
