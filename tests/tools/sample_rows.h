// The rows of a video sample pulled from an appsink, as the filter tests compare them.
#pragma once

#include "settings/thread_handover.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <vector>

// Appends the first plane of `sample` to `rows`, each row packed (width times the pixel
// stride, without GStreamer's padding), and gives its format; false when the sample does not
// map as a video frame.
inline bool AppendSampleRows(GstSample* sample, std::vector<uint8_t>& rows,
                             GstVideoFormat& format) {
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return false;
    format = GST_VIDEO_INFO_FORMAT(&info);
    const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    vistrel::TakeOver(plane); // from the streaming thread
    const int rowBytes = GST_VIDEO_FRAME_WIDTH(&frame) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(&frame); ++y) {
        const uint8_t* row = plane + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        rows.insert(rows.end(), row, row + rowBytes);
    }
    gst_video_frame_unmap(&frame);
    return true;
}
