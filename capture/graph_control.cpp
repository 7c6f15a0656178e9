// Running, pausing and stopping the graph, its state, time units, duration, position and
// seeking. Stopped is the pipeline's READY state, paused PAUSED, running PLAYING.
#include "capture/graph.h"

namespace vistrel {

namespace {

// A graph counts in media time (100-ns units) or in frames, both reached through GStreamer
// time: the elements of a decoding pipeline answer frame and byte queries unreliably (or in
// another format than asked), and a decoded stream has no byte, sample or field positions.
bool Supported(TVXTimeUnit unit) {
    return unit == tuNone || unit == tuFrame || unit == tuMediaTime;
}

// The stream's frame rate as frames per second num / den; false when it is not known.
bool FrameRate(TVXGraph& graph, gint& num, gint& den) {
    TGstCapsPtr caps = ActiveCaps(graph);
    if (!caps && graph.PrerolledCaps) caps.reset(gst_caps_ref(graph.PrerolledCaps.get()));
    num = den = 0;
    return caps && gst_caps_get_size(caps.get()) > 0 &&
           gst_structure_get_fraction(gst_caps_get_structure(caps.get(), 0), "framerate", &num,
                                      &den) &&
           num > 0 && den > 0;
}

// A GStreamer time (nanoseconds) in `unit`; false when it has no value there. Frames round
// to the nearest, so a frame's own start time (as a container rounds it) gives its number.
bool FromStreamTime(TVXGraph& graph, TVXTimeUnit unit, gint64 ns, int64_t& value) {
    if (ns < 0) return false;
    if (unit == tuMediaTime) {
        value = ns / 100;
        return true;
    }
    gint num = 0, den = 0;
    if (unit != tuFrame || !FrameRate(graph, num, den)) return false;
    value = static_cast<int64_t>(
        gst_util_uint64_scale_round(static_cast<guint64>(ns), static_cast<guint64>(num),
                                    static_cast<guint64>(den) * GST_SECOND));
    return true;
}

// A position in `unit` as GStreamer time; false when it has none.
bool ToStreamTime(TVXGraph& graph, TVXTimeUnit unit, int64_t value, gint64& ns) {
    if (value < 0) return false;
    if (unit == tuMediaTime) {
        if (value > G_MAXINT64 / 100) return false;
        ns = value * 100;
        return true;
    }
    gint num = 0, den = 0;
    if (unit != tuFrame || !FrameRate(graph, num, den)) return false;
    const guint64 time = gst_util_uint64_scale_round(static_cast<guint64>(value),
                                                     static_cast<guint64>(den) * GST_SECOND,
                                                     static_cast<guint64>(num));
    if (time > static_cast<guint64>(G_MAXINT64)) return false;
    ns = static_cast<gint64>(time);
    return true;
}

} // namespace

TVXStartResult TVXDirectShow::StartGraph() {
    if (!graph_) return srFailed;
    TVXFPExceptionsDisabler guard;
    if (graph_->SetState(GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return srStarted;
    // A device in use elsewhere reports that it is busy (noted by the bus's sync handler).
    return graph_->Busy.exchange(false) ? srNoResources : srFailed;
}

void TVXDirectShow::PauseGraph() {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    graph_->SetState(GST_STATE_PAUSED);
}

void TVXDirectShow::StopGraph() {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    graph_->SetState(GST_STATE_READY);
}

TVXGraphState TVXDirectShow::GraphState() {
    if (!graph_) return grStopped;
    TVXFPExceptionsDisabler guard;
    GstState state = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn result =
        gst_element_get_state(graph_->Pipeline, &state, &pending, 100 * GST_MSECOND);
    if (result == GST_STATE_CHANGE_FAILURE) return grStopped;
    // A change still on its way reports where it goes.
    if (result == GST_STATE_CHANGE_ASYNC && pending != GST_STATE_VOID_PENDING) state = pending;
    switch (state) {
    case GST_STATE_PAUSED: return grPaused;
    case GST_STATE_PLAYING: return grRunning;
    default: return grStopped;
    }
}

void TVXDirectShow::SetTimeUnit(TVXTimeUnit unit) {
    if (graph_ && Supported(unit)) graph_->TimeUnit = unit;
}

TVXTimeUnit TVXDirectShow::TimeUnit() const {
    return graph_ ? graph_->TimeUnit : tuNone;
}

int64_t TVXDirectShow::StreamDuration() {
    if (!graph_) return 0;
    TVXFPExceptionsDisabler guard;
    gint64 ns = -1;
    // A stopped file graph still knows what it learnt while opening.
    if (!gst_element_query_duration(graph_->Pipeline, GST_FORMAT_TIME, &ns) || ns < 0)
        ns = graph_->PrerolledDuration;
    int64_t value = 0;
    return FromStreamTime(*graph_, graph_->TimeUnit, ns, value) ? value : 0;
}

int64_t TVXDirectShow::StreamPosition() {
    if (!graph_) return 0;
    TVXFPExceptionsDisabler guard;
    gint64 ns = -1;
    int64_t value = 0;
    return gst_element_query_position(graph_->Pipeline, GST_FORMAT_TIME, &ns) &&
                   FromStreamTime(*graph_, graph_->TimeUnit, ns, value)
               ? value
               : 0;
}

void TVXDirectShow::SeekTo(int64_t position) {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    gint64 ns = 0;
    if (!ToStreamTime(*graph_, graph_->TimeUnit, position, ns)) return;
    // A state change still on its way (a pause just asked for) must finish before a seek.
    gst_element_get_state(graph_->Pipeline, nullptr, nullptr, 10 * GST_SECOND);
    gst_element_seek(graph_->Pipeline, 1.0, GST_FORMAT_TIME,
                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                     ns, GST_SEEK_TYPE_NONE, -1);
    gst_element_get_state(graph_->Pipeline, nullptr, nullptr, 10 * GST_SECOND);
}

} // namespace vistrel
