#!/usr/bin/env python3
"""Our four background methods beside OpenCV's, on the same generated frames.

For every camera condition of the synthetic scene generator and every method it
prints `f_<condition>_<method>` (ours) beside `peer_f_<condition>_<method>`
(OpenCV's subtractor with the program's parameters), the means over the
conditions, and `peer_speed_ratio_<method>`: OpenCV's time for a frozen
1920 x 1080 frame over ours, timed in this one process, alternating between the
two on the same frames. With `--only resize` it prints OpenCV's resize times on the sizes
of the program's resample figures (`peer_resize_*_ms`, on two threads like ours), to be
read beside those figures measured in the same window. OpenCV is only run here, as a
reference.

Usage: compare.py BRIDGE [--only accuracy|speed|resize] [--conditions a,b] [--size WxH]
                  [--no-peer]
"""
import argparse
import ctypes
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:
    sys.exit("compare.py: OpenCV for Python is missing (Debian package python3-opencv)")

METHODS = ["mog", "mog2", "knn", "gmg"]
FROZEN_FROM = 200  # frames before this learn at the automatic rate, later ones are frozen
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
        lib.mc_scene_new.restype = vp
        lib.mc_scene_new.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_uint]
        lib.mc_scene_render.argtypes = [vp, ctypes.c_int, u8p, u8p]
        lib.mc_scene_free.argtypes = [vp]
        lib.mc_subtractor_new.restype = vp
        lib.mc_subtractor_new.argtypes = [ctypes.c_int]
        lib.mc_subtractor_process.restype = ctypes.c_int
        lib.mc_subtractor_process.argtypes = [vp, u8p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_double, u8p]
        lib.mc_subtractor_free.argtypes = [vp]
        self.lib = lib

    def conditions(self):
        return [self.lib.mc_condition_name(i).decode() for i in range(self.lib.mc_condition_count())]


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
    for m in METHODS:
        for side in sides:
            figure(f"{side}f_mean_{m}", float(np.mean(f[side, m])))
        if with_peer:
            worst = min(o - p for o, p in zip(f["", m], f["peer_", m]))
            figure(f"f_worst_margin_{m}", worst)


def speed(bridge, rounds=3, clip=6):
    """Frozen frames at 1920 x 1080: both sides learn the same frames for the program's
    learning phase, then are timed on the same frozen frames in alternation, `rounds` times
    over the clip."""
    width, height = 1920, 1080
    scene = Scene(bridge, "noise3", width, height)
    frames = [scene.render(t)[0] for t in range(1, clip + 1)]
    for m in METHODS:
        ours, theirs = Ours(bridge, m), peer(m)
        for t in range(1, FROZEN_FROM):
            ours.apply(frames[t % clip], -1.0)
            theirs.apply(frames[t % clip], learningRate=-1.0)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bridge")
    parser.add_argument("--only", choices=["accuracy", "speed", "resize"])
    parser.add_argument("--conditions", help="comma-separated subset of the conditions")
    parser.add_argument("--size", default="320x240", help="accuracy frame size")
    parser.add_argument("--no-peer", action="store_true", help="score our methods only")
    args = parser.parse_args()
    bridge = Bridge(args.bridge)
    conditions = args.conditions.split(",") if args.conditions else bridge.conditions()
    width, height = (int(v) for v in args.size.split("x"))
    if args.only in (None, "accuracy"):
        accuracy(bridge, conditions, width, height, not args.no_peer)
    if args.only in (None, "speed"):
        speed(bridge)
    if args.only in (None, "resize") and not args.no_peer:
        resize()


if __name__ == "__main__":
    main()
