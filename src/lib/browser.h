// Handing a URL to the desktop's browser.
#pragma once

#include <string_view>

namespace quelt {

// Starts the system URL opener (`xdg-open`, or `open` on macOS, found through PATH)
// with `url` as its one argument, without a shell and without waiting for it; the
// opener's standard streams are the null device and it inherits no other
// descriptor. Only http:// and https:// URLs are opened. Every failure is silent:
// callers print the URL themselves.
void open_browser(std::string_view url);

// True when `url` is one open_browser hands over: an http:// or https:// URL
// (scheme in any case) with something after the "//" and no control characters.
bool is_openable_url(std::string_view url);

}  // namespace quelt
