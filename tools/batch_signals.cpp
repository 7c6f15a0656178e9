/*
 * Turns SIGINT and SIGTERM into a number the job can poll. Each signal has a GLib source that
 * calls OnSignal when the default main context is iterated; the handler may take the signal, and
 * otherwise its number goes into stop_, which Poll returns.
 */
#include "tools/batch_signals.h"

#include <glib-unix.h>

#include <signal.h>

namespace mattecast {

namespace {

struct TSourceData {
    TSignalWatch* watch;
    int signal;
};

} // namespace

TSignalWatch::TSignalWatch() {
    const int signals[] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i)
        sources_[i] = g_unix_signal_add_full(
            G_PRIORITY_HIGH, signals[i],
            +[](gpointer data) -> gboolean {
                auto* d = static_cast<TSourceData*>(data);
                OnSignal(d->watch, d->signal);
                return G_SOURCE_CONTINUE;
            },
            new TSourceData{this, signals[i]},
            +[](gpointer data) { delete static_cast<TSourceData*>(data); });
}

TSignalWatch::~TSignalWatch() {
    // Removing a source also runs its destroy notify, which frees its TSourceData.
    for (unsigned source : sources_)
        if (source != 0) g_source_remove(source);
}

int TSignalWatch::OnSignal(void* data, int signal) {
    auto* self = static_cast<TSignalWatch*>(data);
    if (self->handler_ && self->handler_(signal)) return 0;
    int none = 0;
    // Swaps only while stop_ is still 0, so the first untaken signal stays: SIGINT followed by
    // SIGTERM keeps SIGINT.
    self->stop_.compare_exchange_strong(none, signal);
    return 0;
}

int TSignalWatch::Poll() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return stop_;
}

const char* TSignalWatch::Name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

} // namespace mattecast
