#pragma once
// Small services of the desktop: a blocking alert, and handing an address to
// the user's default browser.

#include <string>

namespace kel::platform {

// Shows a modal critical alert titled `title` with `message` and returns when
// the user dismisses it. Without a display nothing can be shown: the message
// then goes to standard error. Main thread.
void show_alert(const std::string& title, const std::string& message);

// Opens `url` in the default browser without waiting; failures are ignored.
// The caller has checked the address.
void open_in_browser(const std::string& url);

}  // namespace kel::platform
