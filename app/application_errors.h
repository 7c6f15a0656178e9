// The application's default exception display: an exception that ends a handler is shown
// in a modal message box with the application's title, and the program goes on running.
#pragma once

#include <exception>
#include <utility>

namespace vistrel {

// Shows `error`'s message in a modal message box.
void ShowException(const std::exception& error);

// Runs a handler; an exception it raises is shown instead of escaping into the event loop.
template <class Handler> void RunHandler(Handler&& handler) {
    try {
        std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
        ShowException(error);
    }
}

} // namespace vistrel
