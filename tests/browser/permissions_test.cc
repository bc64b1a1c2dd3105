/*
 * Checks how a site's request for a permission is decided from the stored answers, and how those
 * answers are listed and reset. A key joins store, origin and kind, so each answer holds for one
 * combination. decide_permission adds a short-lived hint that names the sub-frame really asking,
 * and it changes that hint as it uses it. TransientAllows is separate from the stored answers: it
 * holds allows that are used up by one take and that expire.
 */
#include "browser/permissions.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

using D = PermissionDecision;
constexpr std::string_view kStore = "profile:default";
const std::string kTop = "https://top.test";
const std::string kFrame = "https://frame.test";

TEST(SitePermissions, LookupByKindOriginAndStore) {
  Json decided = Json::object();
  // With no stored answer a kind such as the camera asks, so kAsk is also what another store gets
  // below for the same site.
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "camera"), D::kAsk);
  decided[site_permission_key(kStore, kTop, "camera")] = true;
  decided[site_permission_key(kStore, kTop, "notifications")] = false;
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "camera"), D::kAllow);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "notifications"), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, "profile:work", kTop, "camera"), D::kAsk);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "autoplay"), D::kAllowedWithoutAsking);
  // Kinds that need no question are granted even to the opaque origin "null", whereas the camera
  // is denied to it and to an empty origin instead of being asked about.
  EXPECT_EQ(lookup_site_permission(decided, kStore, "null", "pointer-lock"), D::kAllowedWithoutAsking);
  // Unknown kinds are denied, not asked about. "external:" lacks a scheme, and "Camera" fails
  // because kinds are compared with their case.
  for (auto kind : {"other", "external:", "Camera"}) EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, kind), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, kStore, kTop, "external:mailto"), D::kAsk);
  EXPECT_EQ(lookup_site_permission(decided, kStore, "null", "camera"), D::kDeny);
  EXPECT_EQ(lookup_site_permission(decided, kStore, "", "camera"), D::kDeny);
}

TEST(SitePermissions, SubFrameHintsDecideWithTheTopPage) {
  // The hint is taken by reference because decide_permission removes the kind it used, and clears
  // the hint once no kind is left.
  auto decide = [](const Json& decided, std::optional<PermissionHint>& hint, std::string_view kind, uint64_t now) {
    return decide_permission(decided, kStore, kTop, hint, kind, now);
  };
  Json top_allowed = {{site_permission_key(kStore, kTop, "microphone"), true}};
  std::optional<PermissionHint> hint = PermissionHint{kFrame, {"microphone"}, 1000};
  // The hint was made at 1000 and is 900 old, so it still counts. The top page's allow alone does
  // not cover the frame, so the user is asked, about the frame's origin inside the top page's.
  auto check = decide(top_allowed, hint, "microphone", 1900);
  EXPECT_EQ(check.decision, D::kAsk);
  EXPECT_EQ(check.origin, kFrame);
  EXPECT_EQ(check.asked_origin, kFrame + " in " + kTop);
  EXPECT_EQ(check.top_origin, kTop);
  EXPECT_FALSE(hint);  // its only kind was used

  // Each row adds to an allow for the top page. The frame gets an allow from its own answer or
  // from the answer for the pair "frame in top"; a denial of either the top page or the frame
  // wins.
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
    // update() overwrites equal keys, so the third row turns the top page's own allow into a
    // denial.
    decided.update(c.extra);
    std::optional<PermissionHint> h = PermissionHint{kFrame, {"microphone"}, 1000};
    EXPECT_EQ(decide(decided, h, "microphone", 1900).decision, c.decision) << c.extra.dump();
  }

  // Too old: the top page's own request, and the hint is gone.
  hint = PermissionHint{kFrame, {"microphone"}, 1000};
  // At 2001 the hint is 1001 old and no longer counts, so the stored allow of the top page decides
  // alone.
  check = decide(top_allowed, hint, "microphone", 2001);
  EXPECT_EQ(check.decision, D::kAllow);
  EXPECT_FALSE(check.top_origin);
  EXPECT_FALSE(hint);
  // One kind used, the other still serves; a hint from the top page's own origin is used up but never counts.
  hint = PermissionHint{kFrame, {"camera", "microphone"}, 1000};
  // A top_origin in the result shows that the request was treated as a sub-frame's. Using `camera`
  // leaves `microphone` in the hint for the next call.
  EXPECT_TRUE(decide(top_allowed, hint, "camera", 1100).top_origin);
  ASSERT_TRUE(hint);
  EXPECT_EQ(decide(top_allowed, hint, "microphone", 1200).asked_origin, kFrame + " in " + kTop);
  hint = PermissionHint{kTop, {"microphone"}, 1000};
  EXPECT_FALSE(decide(top_allowed, hint, "microphone", 1100).top_origin);
  EXPECT_FALSE(hint);
}

TEST(SitePermissions, ListingResetAndTransientAllows) {
  // Two keys probe the matching of stores: "profile:defaultx" begins with the wanted store's name,
  // and the last key belongs to that store but cannot be split into origin and kind. The NUL is
  // added as a one-character string, since a literal "\0" would be taken as empty text.
  Json decided = {{site_permission_key(kStore, kTop, "camera"), true},
                  {site_permission_key("profile:defaultx", kTop, "camera"), false},
                  {std::string(kStore) + std::string(1, '\0') + "no-second-nul", true}};
  auto items = list_site_permission_items(decided, kStore);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dump(), R"({"origin":"https://top.test","kind":"camera","allow":true})");
  // Reset reports whether it removed anything, so the second call gives false. It takes the
  // unsplittable key too, though the listing left that out: of three entries only the one of
  // "profile:defaultx" stays.
  EXPECT_TRUE(reset_site_permissions(decided, kStore));
  EXPECT_FALSE(reset_site_permissions(decided, kStore));
  EXPECT_EQ(decided.size(), 1u);

  TransientAllows allows;
  auto key = site_permission_key(kStore, kTop, "notifications");
  allows.add(key, 1000);
  EXPECT_TRUE(allows.take(key, 5000));
  EXPECT_FALSE(allows.take(key, 5001));  // used once
  allows.add(key, 1000);
  // Added at 1000 and asked for at 61000, the allow is 60000 old and has expired; the take at 5000
  // above came 4000 after its add.
  EXPECT_FALSE(allows.take(key, 61000));
  allows.add(key, 1000);
  // Dropping the store removes an allow that would still have been young enough at 1001.
  allows.drop_store(kStore);
  EXPECT_FALSE(allows.take(key, 1001));
}

}  // namespace
}  // namespace q7::browser
