// Steps on WebKit's policy decisions and navigation actions that the tab views and the pop-up views share.
// Threads: main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace q7 {

/// The address a navigation action asks for; null when it has none.
inline const char* navigation_action_uri(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

/// The address a navigation decision asks for; null when it has none.
inline const char* navigation_decision_uri(WebKitPolicyDecision* decision) {
  return navigation_action_uri(
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
}

/// Uses the decision when `allowed`, else ignores it.
inline void use_or_ignore(WebKitPolicyDecision* decision, bool allowed) {
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

/// Settles one of a view's policy decisions: a navigation by `navigation(uri)` (null when it names none), a
/// response by `response(response)`, each of which uses, ignores or holds `decision` itself; a new window goes on
/// to "create", where the view's owner decides. FALSE (WebKit's own answer) for any other kind.
template <typename Navigation, typename Response>
gboolean settle_view_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Navigation&& navigation,
                            Response&& response) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      navigation(navigation_decision_uri(decision));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace q7
