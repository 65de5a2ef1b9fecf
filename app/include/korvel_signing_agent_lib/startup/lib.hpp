#pragma once

// The intake of launch links: how a "korvel-sign:" link reaches the front end and how the main
// window comes forward, whether the link started the process, arrives while it runs, or comes
// with a second start of the program. Everything here talks to the shell through AppHandle
// (app_state.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

// The prefix every accepted launch link begins with, compared byte for byte.
inline constexpr std::string_view kLaunchPrefix = "korvel-sign:";
// The event that hands a launch link to the front end (payload: the link as a JSON string).
inline constexpr std::string_view kOpenUrlEvent = "korvel://open-url";
// The launch-link service's event for links delivered while the program runs (payload: a JSON
// array of URL strings).
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
// The label of the one window.
inline constexpr std::string_view kMainWindow = "main";

// The set-up step, run once on the main thread when the event loop has started: registers the
// launch-link listener, takes the links that started the process (read as URLs like those of
// the listener; when one of them is not a URL, none is taken and a warning is logged), and logs
// the start-up event.
void setup_app(AppHandle& app, bool dev);

// The listener of the launch-link service's event: `payload` must be a JSON array of URL
// strings, or the whole event is dropped silently.
void on_deep_link_urls(AppHandle& app, std::string_view payload);

// Takes one launch link: stores it as the pending link, tells the front end and brings the main
// window forward. A link without the "korvel-sign:" prefix is refused with a warning.
void handle_launch_url(AppHandle& app, std::string_view url);

// Shows, unminimizes and focuses the main window, when there is one.
void focus_main_window(AppHandle& app);

// The single-instance callback of a second start: brings the main window forward. The second
// start's arguments and working folder are not used (its links arrive through the launch-link
// service).
void on_second_instance(AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace korvel_signing_agent_lib
