#!/usr/bin/env python3
"""Our four background methods beside OpenCV's, on the same generated frames.

For every condition of the synthetic scene generator (the camera conditions, then
changes of light after the freeze) and every method it prints
`f_<condition>_<method>` (ours) beside `peer_f_<condition>_<method>` (OpenCV's
subtractor with the program's parameters), the means over the camera conditions
and over the changes of light, `f_light_margin_<method>`: the least of F on a
change of light minus F on the same scene in a steady light, and
`peer_speed_ratio_<method>`: OpenCV's time for a frozen 1920 x 1080 frame over
ours, timed in this one process, alternating between the two on the same frames, and
`peer_learn_speed_ratio_<method>` the same for the learning frames 11 to 199;
and `peer_box_blur31_1920x1080_ms`, OpenCV's plain 31 x 31 box blur of the 1080p
colour frame the mask refinement figure is guided by and our background blur blurs
(refine_1920x1080_ms and blur_background_1920x1080_ms, printed by the benchmark
program); and OpenCV's resize times on the sizes of the program's resample figures
(`peer_resize_*_ms`, on two threads like ours); and the plain pixel conversions of a
1080p picture and of 1080p camera frames, ours (`conv_*_ms`, the pairs of
bench/conversion_bench.cpp, here timed in this process converting into a bitmap prepared
once, as a frame loop does) beside OpenCV's cvtColor into a kept array (`peer_conv_*_ms`)
and `conv_*_peer_ratio`, ours over OpenCV's, both on two threads, alternating. OpenCV is
only run here, as a reference.

Usage: compare.py BRIDGE [--only accuracy|speed|blur|resize|convert] [--conditions a,b]
                  [--size WxH] [--no-peer] [--light-compensation on|off]
"""
import argparse
import ctypes
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:
    cv2 = None  # only the peer needs it

METHODS = ["mog", "mog2", "knn", "gmg"]
FROZEN_FROM = 200  # frames before this learn at the automatic rate, later ones are frozen
LEARN_TIMED_FROM = 11  # learning frames timed from here on (the first ones set models up)
FRAMES = 400
TRUTH_OBJECT = 2
FOREGROUND = 255


def peer(method):
    """OpenCV's subtractor for `method`, with the parameters the program passes."""
    if method == "mog":
        return cv2.bgsegm.createBackgroundSubtractorMOG(
            history=200, nmixtures=5, backgroundRatio=0.7, noiseSigma=0)
    if method == "mog2":
        return cv2.createBackgroundSubtractorMOG2(history=500, varThreshold=16, detectShadows=True)
    if method == "knn":
        return cv2.createBackgroundSubtractorKNN(history=500, dist2Threshold=400,
                                                 detectShadows=True)
    return cv2.bgsegm.createBackgroundSubtractorGMG(initializationFrames=120,
                                                    decisionThreshold=0.8)


class Bridge:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        vp, u8p = ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8)
        lib.mc_condition_count.restype = ctypes.c_int
        lib.mc_condition_name.restype = ctypes.c_char_p
        lib.mc_condition_name.argtypes = [ctypes.c_int]
        lib.mc_condition_steady.restype = ctypes.c_char_p
        lib.mc_condition_steady.argtypes = [ctypes.c_int]
        lib.mc_camera_condition_count.restype = ctypes.c_int
        lib.mc_scene_new.restype = vp
        lib.mc_scene_new.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_uint]
        lib.mc_scene_render.argtypes = [vp, ctypes.c_int, u8p, u8p]
        lib.mc_scene_free.argtypes = [vp]
        lib.mc_subtractor_new.restype = vp
        lib.mc_subtractor_new.argtypes = [ctypes.c_int]
        lib.mc_subtractor_process.restype = ctypes.c_int
        lib.mc_subtractor_process.argtypes = [vp, u8p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_double, u8p]
        lib.mc_subtractor_set_light.argtypes = [vp, ctypes.c_int]
        lib.mc_subtractor_free.argtypes = [vp]
        lib.mc_conversion_seconds.restype = ctypes.c_double
        lib.mc_conversion_seconds.argtypes = [ctypes.c_int, ctypes.c_int, u8p, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_int]
        lib.mc_camera_seconds.restype = ctypes.c_double
        lib.mc_camera_seconds.argtypes = [ctypes.c_int, u8p, ctypes.c_int64, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_int, u8p]
        self.lib = lib
        self.light_compensation = True

    def conditions(self):
        return [self.lib.mc_condition_name(i).decode() for i in range(self.lib.mc_condition_count())]

    def camera_conditions(self):
        return self.conditions()[:self.lib.mc_camera_condition_count()]

    def steady_light(self):
        """Each change of light and the condition of the same scene in a steady light."""
        steady = {}
        for i, name in enumerate(self.conditions()):
            other = self.lib.mc_condition_steady(i)
            if other:
                steady[name] = other.decode()
        return steady


def pointer(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))


class Scene:
    def __init__(self, bridge, condition, width, height, seed=1):
        self.lib, self.width, self.height = bridge.lib, width, height
        self.handle = self.lib.mc_scene_new(condition.encode(), width, height, seed)
        if not self.handle:
            raise ValueError(f"unknown condition {condition}")

    def render(self, t):
        frame = np.empty((self.height, self.width, 3), np.uint8)
        truth = np.empty((self.height, self.width), np.uint8)
        self.lib.mc_scene_render(self.handle, t, pointer(frame), pointer(truth))
        return frame, truth

    def __del__(self):
        self.lib.mc_scene_free(self.handle)


class Ours:
    def __init__(self, bridge, method):
        self.lib = bridge.lib
        self.handle = self.lib.mc_subtractor_new(METHODS.index(method))
        self.lib.mc_subtractor_set_light(self.handle, int(bridge.light_compensation))
        self.mask = None

    def apply(self, frame, learningRate):
        h, w = frame.shape[:2]
        if self.mask is None or self.mask.shape != (h, w):
            self.mask = np.empty((h, w), np.uint8)
        status = self.lib.mc_subtractor_process(self.handle, pointer(frame), w, h, learningRate,
                                                pointer(self.mask))
        if status != 0:
            raise RuntimeError(f"frame refused: status {status}")
        return self.mask

    def __del__(self):
        self.lib.mc_subtractor_free(self.handle)


class Counts:
    def __init__(self):
        self.tp = self.fp = self.fn = 0

    def add(self, mask, truth):
        said, is_object = mask == FOREGROUND, truth == TRUTH_OBJECT
        self.tp += int(np.count_nonzero(said & is_object))
        self.fp += int(np.count_nonzero(said & ~is_object))
        self.fn += int(np.count_nonzero(~said & is_object))

    def f(self):
        precision = self.tp / (self.tp + self.fp) if self.tp + self.fp else 0.0
        recall = self.tp / (self.tp + self.fn) if self.tp + self.fn else 0.0
        return 2 * precision * recall / (precision + recall) if precision + recall else 0.0


def figure(name, value):
    print(f"{name}: {value:.4g}", flush=True)


def accuracy(bridge, conditions, width, height, with_peer=True):
    """Scores each side over the frozen frames; `f_worst_margin_<method>` is the least
    of our F minus the peer's over the conditions."""
    sides = {"": lambda m: Ours(bridge, m)}
    if with_peer:
        sides["peer_"] = peer
    f = {(side, m): [] for side in sides for m in METHODS}
    for condition in conditions:
        scene = Scene(bridge, condition, width, height)
        runs = [(side, m, make(m), Counts()) for side, make in sides.items() for m in METHODS]
        for t in range(1, FRAMES + 1):
            frame, truth = scene.render(t)
            rate = -1.0 if t < FROZEN_FROM else 0.0
            for _, _, subtractor, counts in runs:
                mask = subtractor.apply(frame, learningRate=rate)
                if t >= FROZEN_FROM:
                    counts.add(mask, truth)
        for side, m, _, counts in runs:
            f[side, m].append(counts.f())
        for m in METHODS:
            for side in sides:
                figure(f"{side}f_{condition}_{m}", f[side, m][-1])
    camera = set(bridge.camera_conditions())
    steady = bridge.steady_light()
    for m in METHODS:
        for side in sides:
            for group, prefix in ((True, "f_mean"), (False, "f_light_mean")):
                values = [v for c, v in zip(conditions, f[side, m]) if (c in camera) == group]
                if values:
                    figure(f"{side}{prefix}_{m}", float(np.mean(values)))
        if with_peer:
            worst = min(o - p for o, p in zip(f["", m], f["peer_", m]))
            figure(f"f_worst_margin_{m}", worst)
        scored = dict(zip(conditions, f["", m]))
        margins = [scored[c] - scored[s] for c, s in steady.items() if c in scored and s in scored]
        if margins:
            figure(f"f_light_margin_{m}", min(margins))


def speed(bridge, rounds=3, clip=6):
    """Frozen frames at 1920 x 1080: both sides learn the same frames for the program's
    learning phase (frames from LEARN_TIMED_FROM on timed, one side after the other), then
    after one untimed frozen frame are timed on the same frozen frames in alternation,
    `rounds` times over the clip."""
    width, height = 1920, 1080
    scene = Scene(bridge, "noise3", width, height)
    frames = [scene.render(t)[0] for t in range(1, clip + 1)]
    for m in METHODS:
        ours, theirs = Ours(bridge, m), peer(m)
        ours_learn = peer_learn = 0.0
        for t in range(1, FROZEN_FROM):
            start = time.perf_counter()
            ours.apply(frames[t % clip], -1.0)
            middle = time.perf_counter()
            theirs.apply(frames[t % clip], learningRate=-1.0)
            if t >= LEARN_TIMED_FROM:
                ours_learn += middle - start
                peer_learn += time.perf_counter() - middle
        learned = FROZEN_FROM - LEARN_TIMED_FROM
        figure(f"learn_1920x1080_{m}_ms", ours_learn / learned * 1e3)
        figure(f"peer_learn_1920x1080_{m}_ms", peer_learn / learned * 1e3)
        figure(f"peer_learn_speed_ratio_{m}", peer_learn / ours_learn)
        # The first frozen frame sets up what the later ones read (ours keeps a compact
        # model from then on); it is paid once a freeze, so both sides take it untimed.
        ours.apply(frames[0], 0.0)
        theirs.apply(frames[0], learningRate=0.0)
        ours_time = peer_time = 0.0
        for _ in range(rounds):
            for frame in frames:
                start = time.perf_counter()
                ours.apply(frame, 0.0)
                ours_time += time.perf_counter() - start
                start = time.perf_counter()
                theirs.apply(frame, learningRate=0.0)
                peer_time += time.perf_counter() - start
        n = rounds * clip
        figure(f"frozen_1920x1080_{m}_ms", ours_time / n * 1e3)
        figure(f"peer_frozen_1920x1080_{m}_ms", peer_time / n * 1e3)
        figure(f"peer_speed_ratio_{m}", peer_time / ours_time)


def peer_box_blur31(bridge, rounds=40):
    """OpenCV's 31 x 31 box blur of frame 1 of condition "shadows" at 1920 x 1080 (the
    refinement figure's guide), on 2 threads as that figure is; the median of `rounds`."""
    frame = Scene(bridge, "shadows", 1920, 1080).render(1)[0]
    cv2.setNumThreads(2)
    out = np.empty_like(frame)
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        cv2.blur(frame, (31, 31), dst=out)
        times.append(time.perf_counter() - start)
    figure("peer_box_blur31_1920x1080_ms", float(np.median(times)) * 1e3)


# figure, source width and height, destination width and height, interpolation
RESIZES = [
    ("peer_resize_lanczos4_4000x3000_to_1000x750_ms", 4000, 3000, 1000, 750, "INTER_LANCZOS4"),
    ("peer_resize_linear_4000x3000_to_1920x1080_ms", 4000, 3000, 1920, 1080, "INTER_LINEAR"),
    ("peer_resize_area_4000x3000_to_1000x750_ms", 4000, 3000, 1000, 750, "INTER_AREA"),
    ("peer_resize_cubic_1920x1080_to_3840x2160_ms", 1920, 1080, 3840, 2160, "INTER_CUBIC"),
]


def resize(min_time=0.5):
    """OpenCV's resize of a random 3-channel picture on two threads: the mean wall time per
    call over at least `min_time` seconds, after one call to warm up (as the benchmarks do)."""
    cv2.setNumThreads(2)
    random = np.random.default_rng(4)
    for name, sw, sh, dw, dh, interpolation in RESIZES:
        source = random.integers(0, 256, (sh, sw, 3), dtype=np.uint8)
        destination = np.empty((dh, dw, 3), np.uint8)
        flag = getattr(cv2, interpolation)
        cv2.resize(source, (dw, dh), dst=destination, interpolation=flag)
        calls, start = 0, time.perf_counter()
        while True:
            cv2.resize(source, (dw, dh), dst=destination, interpolation=flag)
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        figure(name, elapsed / calls * 1e3)


# figure, our source and target layouts (bitmaps/pixel_layout.h), OpenCV's conversion
LAYOUTS = {"8g": 3, "24rgb": 5, "32rgb": 10}
CONVERSIONS = [
    ("conv_24rgb_to_8g", "24rgb", "8g", "COLOR_BGR2GRAY"),
    ("conv_8g_to_24rgb", "8g", "24rgb", "COLOR_GRAY2BGR"),
    ("conv_24rgb_to_32rgb", "24rgb", "32rgb", "COLOR_BGR2BGRA"),
    ("conv_32rgb_to_24rgb", "32rgb", "24rgb", "COLOR_BGRA2BGR"),
]
# figure, the bridge's camera format, bytes per 1080p frame, OpenCV's conversion
CAMERA = [
    ("conv_camera_yuy2_to_24rgb", 1, (1080, 1920, 2), "COLOR_YUV2BGR_YUY2"),
    ("conv_camera_nv12_to_24rgb", 2, (1620, 1920), "COLOR_YUV2BGR_NV12"),
    ("conv_camera_i420_to_24rgb", 3, (1620, 1920), "COLOR_YUV2BGR_I420"),
    ("conv_camera_bgrx_to_24rgb", 4, (1080, 1920, 4), "COLOR_BGRA2BGR"),
]


def convert(bridge, rounds=30, calls=5):
    """Our conversions and OpenCV's cvtColor on the same 1080p picture or frame, `calls` of
    ours then `calls` of OpenCV's, `rounds` times; the medians over the rounds of the time
    per call (as the blur figure, so that a round in which another program held the
    processor does not decide the figure). Camera frames are noise (speed does not depend on
    the values)."""
    cv2.setNumThreads(2)
    width, height = 1920, 1080
    picture = Scene(bridge, "shadows", width, height).render(1)[0]
    sources = {"24rgb": picture, "8g": cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY),
               "32rgb": cv2.cvtColor(picture, cv2.COLOR_BGR2BGRA)}

    def report(name, ours, theirs):
        ours, theirs = float(np.median(ours)) / calls, float(np.median(theirs)) / calls
        figure(f"{name}_ms", ours * 1e3)
        figure(f"peer_{name}_ms", theirs * 1e3)
        figure(f"{name}_peer_ratio", ours / theirs)

    for name, source, target, code in CONVERSIONS:
        flag = getattr(cv2, code)
        src = sources[source]
        dst = cv2.cvtColor(src, flag)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(bridge.lib.mc_conversion_seconds(LAYOUTS[source], LAYOUTS[target],
                                                         pointer(picture), width, height, calls))
            start = time.perf_counter()
            for _ in range(calls):
                cv2.cvtColor(src, flag, dst=dst)
            theirs.append(time.perf_counter() - start)
        report(name, ours, theirs)
    random = np.random.default_rng(5)
    for name, fmt, shape, code in CAMERA:
        flag = getattr(cv2, code)
        frame = random.integers(0, 256, shape, dtype=np.uint8)
        dst = cv2.cvtColor(frame, flag)
        picture = np.empty((height, width, 3), np.uint8)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(bridge.lib.mc_camera_seconds(fmt, pointer(frame), frame.nbytes, width,
                                                     height, calls, pointer(picture)))
            start = time.perf_counter()
            for _ in range(calls):
                cv2.cvtColor(frame, flag, dst=dst)
            theirs.append(time.perf_counter() - start)
        report(name, ours, theirs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bridge")
    parser.add_argument("--only", choices=["accuracy", "speed", "blur", "resize", "convert"])
    parser.add_argument("--conditions", help="comma-separated subset of the conditions")
    parser.add_argument("--size", default="320x240", help="accuracy frame size")
    parser.add_argument("--no-peer", action="store_true", help="score our methods only")
    parser.add_argument("--light-compensation", choices=["on", "off"], default="on",
                        help="our methods' light compensation")
    args = parser.parse_args()
    bridge = Bridge(args.bridge)
    bridge.light_compensation = args.light_compensation == "on"
    if cv2 is None and not (args.no_peer and args.only == "accuracy"):
        sys.exit("compare.py: OpenCV for Python is missing (Debian package python3-opencv)")
    conditions = args.conditions.split(",") if args.conditions else bridge.conditions()
    width, height = (int(v) for v in args.size.split("x"))
    if args.only in (None, "accuracy"):
        accuracy(bridge, conditions, width, height, not args.no_peer)
    if args.only in (None, "speed"):
        speed(bridge)
    if args.only in (None, "blur"):
        peer_box_blur31(bridge)
    if args.only in (None, "resize") and not args.no_peer:
        resize()
    if args.only in (None, "convert") and not args.no_peer:
        convert(bridge)


if __name__ == "__main__":
    main()
