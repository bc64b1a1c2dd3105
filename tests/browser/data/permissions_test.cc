#include "browser/data/permissions.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

using D = PermissionDecision;
constexpr std::string_view kStore = "profile:default";
const std::string kTop = "https://top.test";
const std::string kFrame = "https://frame.test";

TEST(SitePermissions, LookupByKindOriginAndStore) {
  Json decided = Json::object();
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "camera"), D::kAsk);
  decided[site_permission_key(kStore, kTop, "camera")] = true;
  decided[site_permission_key(kStore, kTop, "notifications")] = false;
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "camera"), D::kAllow);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "notifications"), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, "profile:work", kTop, "camera"), D::kAsk);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "autoplay"), D::kAllowedWithoutAsking);
  EXPECT_EQ(lookup_site_permission(decided, kStore, "null", "pointer-lock"), D::kAllowedWithoutAsking);
  for (auto kind : {"other", "external:", "Camera"})
    EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, kind), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "external:mailto"), D::kAsk);
  EXPECT_EQ(lookup_site_permission(decided, kStore, "null", "camera"), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, kStore, "", "camera"), D::kDeny);
}

TEST(SitePermissions, SubFrameHintsDecideWithTheTopPage) {
  auto decide = [](const Json& decided, PermissionHints& hints, std::string_view kind, uint64_t now) {
    return decide_permission(decided, kStore, kTop, hints, kind, now);
  };
  Json top_allowed = {{site_permission_key(kStore, kTop, "microphone"), true}};
  PermissionHints hints = {PermissionHint{kFrame, {"microphone"}, 1000}};
  auto check = decide(top_allowed, hints, "microphone", 1900);
  EXPECT_EQ(check.decision, D::kAsk);
  EXPECT_EQ(check.origin, kFrame);
  EXPECT_EQ(check.asked_origin, kFrame + " in " + kTop);
  EXPECT_EQ(check.top_origin, kTop);
  EXPECT_TRUE(hints.empty());  // its only kind was used
  // The next request has no hint: the top page's own.
  EXPECT_FALSE(decide(top_allowed, hints, "microphone", 2000).top_origin);

  struct Case {
    Json extra;
    D decision;
  } cases[] = {
      {{{site_permission_key(kStore, kFrame, "microphone"), true}}, D::kAllow},
      {{{site_permission_key(kStore, kFrame + " in " + kTop, "microphone"), true}}, D::kAllow},
      {{{site_permission_key(kStore, kTop, "microphone"), false}}, D::kDeny},
      {{{site_permission_key(kStore, kFrame, "microphone"), false}}, D::kDeny},
  };
  for (const auto& c : cases) {
    Json decided = top_allowed;
    decided.update(c.extra);
    PermissionHints h = {PermissionHint{kFrame, {"microphone"}, 1000}};
    EXPECT_EQ(decide(decided, h, "microphone", 1900).decision, c.decision) << c.extra.dump();
  }

  // A first request held for seconds while the capture devices are listed is still the frame's; a hint whose
  // request never came stops counting after half a minute.
  hints = {PermissionHint{kFrame, {"microphone"}, 1000}};
  check = decide(top_allowed, hints, "microphone", 6000);
  EXPECT_EQ(check.decision, D::kAsk);
  EXPECT_EQ(check.top_origin, kTop);
  hints = {PermissionHint{kFrame, {"microphone"}, 1000}};
  check = decide(top_allowed, hints, "microphone", 31001);
  EXPECT_EQ(check.decision, D::kAllow);
  EXPECT_FALSE(check.top_origin);
  EXPECT_TRUE(hints.empty());
  // One kind used, the other still serves; a hint from the top page's own origin is used up but never counts.
  hints = {PermissionHint{kFrame, {"camera", "microphone"}, 1000}};
  EXPECT_TRUE(decide(top_allowed, hints, "camera", 1100).top_origin);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(decide(top_allowed, hints, "microphone", 1200).asked_origin, kFrame + " in " + kTop);
  hints = {PermissionHint{kTop, {"microphone"}, 1000}};
  EXPECT_FALSE(decide(top_allowed, hints, "microphone", 1100).top_origin);
  EXPECT_TRUE(hints.empty());

  // Two frames waiting: the newest hint is used, and the request is decided as strictly as either frame's.
  const std::string other = "https://other.test";
  Json both = top_allowed;
  both[site_permission_key(kStore, kFrame, "microphone")] = true;
  hints = {PermissionHint{other, {"microphone"}, 1000}, PermissionHint{kFrame, {"microphone"}, 1100}};
  check = decide(both, hints, "microphone", 1500);
  EXPECT_EQ(check.origin, kFrame);
  EXPECT_EQ(check.decision, D::kAsk);  // `other` was never allowed
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].origin, other);
  check = decide(both, hints, "microphone", 1600);
  EXPECT_EQ(check.origin, other);
  EXPECT_TRUE(hints.empty());

  // One entry per origin (a repeated hint adds its kinds and becomes the newest), none for no kind, and a bound
  // per tab with the oldest origin dropped first.
  hints.clear();
  add_permission_hint(hints, PermissionHint{kFrame, {"camera"}, 1000});
  add_permission_hint(hints, PermissionHint{other, {"camera"}, 1000});
  add_permission_hint(hints, PermissionHint{kFrame, {"camera", "microphone"}, 1100});
  add_permission_hint(hints, PermissionHint{other, {}, 1200});
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[1].origin, kFrame);
  EXPECT_EQ(hints[1].kinds, (std::vector<std::string>{"camera", "camera", "microphone"}));
  EXPECT_EQ(hints[0].at, 1000u);
  for (int i = 0; i < 40; ++i) add_permission_hint(hints, PermissionHint{kFrame + std::to_string(i), {"camera"}, 1000});
  EXPECT_EQ(hints.size(), 32u);
  EXPECT_EQ(hints.back().origin, kFrame + "39");
}

TEST(SitePermissions, ListingResetAndTransientAllows) {
  Json decided = {{site_permission_key(kStore, kTop, "camera"), true},
                  {site_permission_key("profile:defaultx", kTop, "camera"), false},
                  {std::string(kStore) + std::string(1, '\0') + "no-second-nul", true}};
  auto items = list_site_permission_items(decided, kStore);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(), R"({"origin":"https://top.test","kind":"camera","allow":true})");
  EXPECT_TRUE(reset_site_permissions(decided, kStore));
  EXPECT_FALSE(reset_site_permissions(decided, kStore));
  EXPECT_EQ(decided.size(), 1u);

  TransientAllows allows;
  auto key = site_permission_key(kStore, kTop, "notifications");
  allows.add(key, 1000);
  EXPECT_TRUE(allows.take(key, 5000));
  EXPECT_FALSE(allows.take(key, 5001));  // used once
  allows.add(key, 1000);
  EXPECT_FALSE(allows.take(key, 61000));
  allows.add(key, 1000);
  allows.drop_store(kStore);
  EXPECT_FALSE(allows.take(key, 1001));
}

}  // namespace
}  // namespace q7::browser
