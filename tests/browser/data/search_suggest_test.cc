#include "browser/data/search_suggest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/address/dev_servers.h"

namespace q7::browser {
namespace {

TEST(SearchSuggest, OnlyWithTheSettingAndAnEngineThatSuggests) {
  std::vector<std::string> asked;
  auto reply = [&](std::optional<std::string> body) {
    return [&asked, body](const std::string& url) {
      asked.push_back(url);
      return body;
    };
  };
  Json on = {{"browser", {{"searchSuggest", true}, {"searchEngine", "google"}}}};
  std::string ten = R"(["q",["a1","a2","a3","a4","a5","a6","a7","a8","a9","a10"]])";
  auto got = search_suggestions(on, "  two words ", reply(ten));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("q=two+words"), std::string::npos) << asked[0];
  auto longest = search_suggestions(on, "x", reply("[\"x\",[\"" + std::string(300, 'y') + "\", 5, \"  \"]]"));
  ASSERT_EQ(longest.size(), 1u);
  EXPECT_EQ(longest[0].size(), 200u);
  EXPECT_TRUE(search_suggestions(on, "x", reply(std::nullopt)).empty());  // a failed or non-2xx answer

  asked.clear();
  Json off = {{"browser", {{"searchEngine", "google"}}}};
  Json kagi = {{"browser", {{"searchSuggest", true}, {"searchEngine", "kagi"}}}};
  Json custom = {{"browser", {{"searchSuggest", true}, {"searchEngine", "custom"}}}};
  for (const auto* settings : {&off, &kagi, &custom})
    EXPECT_TRUE(search_suggestions(*settings, "x", reply(ten)).empty());
  EXPECT_TRUE(search_suggestions(on, std::string(201, 'x'), reply(ten)).empty());
  EXPECT_TRUE(search_suggestions(on, "   ", reply(ten)).empty());
  EXPECT_TRUE(asked.empty());
}

// A listener on a loopback port, when the port is free; -1 otherwise.
int listen_on(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    at.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (rc != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DevServers, ListsOpenKnownPortsOnEitherLoopbackInListOrder) {
  int v6 = listen_on(AF_INET6, 6006);
  int v4 = listen_on(AF_INET, 4321);
  if (v4 < 0 || v6 < 0) {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
    GTEST_SKIP() << "ports 4321 and 6006 are in use here";
  }
  auto found = probe_dev_servers();
  std::vector<uint16_t> ports;
  for (const auto& s : found) ports.push_back(s.port);
  auto at4321 = std::ranges::find(ports, 4321), at6006 = std::ranges::find(ports, 6006);
  ASSERT_NE(at4321, ports.end());
  ASSERT_NE(at6006, ports.end());
  EXPECT_LT(at4321, at6006);
  EXPECT_EQ(found[at4321 - ports.begin()].title, "Astro");
  auto skipped = probe_dev_servers({4321});
  EXPECT_FALSE(std::ranges::any_of(skipped, [](const DevServer& s) { return s.port == 4321; }));
  // Both listeners are this process's own: the command leaves such ports out.
  auto own = own_listening_ports();
  EXPECT_NE(std::ranges::find(own, 4321), own.end());
  EXPECT_NE(std::ranges::find(own, 6006), own.end());
  ::close(v4);
  ::close(v6);
  own = own_listening_ports();
  EXPECT_EQ(std::ranges::find(own, 4321), own.end());
  auto closed = probe_dev_servers();
  EXPECT_FALSE(std::ranges::any_of(closed, [](const DevServer& s) { return s.port == 4321 || s.port == 6006; }));
}

}  // namespace
}  // namespace q7::browser
