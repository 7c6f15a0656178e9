// Running, pausing and stopping the graph, its state, time units, duration, position and
// seeking. Stopped is the pipeline's READY state, paused PAUSED, running PLAYING.
#include "capture/graph.h"

#include <cmath>

namespace vistrel {

namespace {

// The GStreamer format of a time unit (samples and fields have none for video).
GstFormat FormatOf(TVXTimeUnit unit) {
    switch (unit) {
    case tuMediaTime: return GST_FORMAT_TIME;
    case tuFrame: return GST_FORMAT_DEFAULT;
    case tuByte: return GST_FORMAT_BYTES;
    default: return GST_FORMAT_UNDEFINED;
    }
}

// Media time is counted in 100-ns units, GStreamer time in nanoseconds.
int64_t FromStream(TVXTimeUnit unit, gint64 value) {
    return unit == tuMediaTime ? value / 100 : value;
}
gint64 ToStream(TVXTimeUnit unit, int64_t value) {
    return unit == tuMediaTime ? value * 100 : value;
}

} // namespace

TVXStartResult TVXDirectShow::StartGraph() {
    if (!graph_) return srFailed;
    TVXFPExceptionsDisabler guard;
    if (gst_element_set_state(graph_->Pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return srStarted;
    // A device in use elsewhere reports that it is busy (noted by the bus's sync handler).
    return graph_->Busy.exchange(false) ? srNoResources : srFailed;
}

void TVXDirectShow::PauseGraph() {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    gst_element_set_state(graph_->Pipeline, GST_STATE_PAUSED);
}

void TVXDirectShow::StopGraph() {
    if (!graph_) return;
    TVXFPExceptionsDisabler guard;
    gst_element_set_state(graph_->Pipeline, GST_STATE_READY);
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
    if (!graph_) return;
    if (unit == tuNone || FormatOf(unit) != GST_FORMAT_UNDEFINED) timeUnit_ = unit;
}

int64_t TVXDirectShow::StreamDuration() {
    if (!graph_ || timeUnit_ == tuNone) return 0;
    TVXFPExceptionsDisabler guard;
    gint64 value = 0;
    if (gst_element_query_duration(graph_->Pipeline, FormatOf(timeUnit_), &value) && value >= 0)
        return FromStream(timeUnit_, value);
    // A stopped file graph still knows what it learnt while opening.
    if (timeUnit_ == tuMediaTime && graph_->PrerolledDuration >= 0)
        return graph_->PrerolledDuration / 100;
    return 0;
}

int64_t TVXDirectShow::StreamPosition() {
    if (!graph_ || timeUnit_ == tuNone) return 0;
    TVXFPExceptionsDisabler guard;
    gint64 value = 0;
    if (gst_element_query_position(graph_->Pipeline, FormatOf(timeUnit_), &value) && value >= 0)
        return FromStream(timeUnit_, value);
    return 0;
}

void TVXDirectShow::SeekTo(int64_t position) {
    if (!graph_ || timeUnit_ == tuNone) return;
    TVXFPExceptionsDisabler guard;
    // A state change still on its way (a pause just asked for) must finish before a seek.
    gst_element_get_state(graph_->Pipeline, nullptr, nullptr, 10 * GST_SECOND);
    gst_element_seek(graph_->Pipeline, 1.0, FormatOf(timeUnit_),
                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                     ToStream(timeUnit_, position), GST_SEEK_TYPE_NONE, -1);
    gst_element_get_state(graph_->Pipeline, nullptr, nullptr, 10 * GST_SECOND);
}

} // namespace vistrel
