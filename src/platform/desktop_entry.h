// q7's names on the desktop: the desktop entry an install puts in share/applications and the icon it puts in the
// hicolor theme, both named after the application's identifier.
#pragma once

#include <string_view>

namespace q7::platform {

/// The application id: the icon's name, and the entry's name without ".desktop".
inline constexpr std::string_view kDesktopAppId = "com.vellumcore.q7";
/// The desktop entry that starts q7.
inline constexpr std::string_view kDesktopEntry = "com.vellumcore.q7.desktop";

}  // namespace q7::platform
