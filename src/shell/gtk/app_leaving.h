// Shared by the view's side and the web-process extension: how a web app's page load that leaves the app is
// turned away in the page's process before its request is sent.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// The address such a load fails with instead: this prefix and the address it was going to.
inline constexpr const char* kLeftAppScheme = "q7-left-app:";

/// An address as its request carries it: without its fragment. Such loads are matched in this form.
inline std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

}  // namespace q7
