#!/usr/bin/env python3
"""Writes the hand-made seeds of the plugMain fuzzer (seeds/plugmain/*.seq).

The fuzzer reads its input with FuzzedDataProvider, which takes every integer from
the END of the input, one byte for each range below 256. So a seed is the list of
bytes the fuzzer consumes, reversed. The helpers below mirror the fuzzer's
decoding (plugmain_fuzzer.cpp); keep them in step when that changes.
"""
import os
import sys

LIVE, STALE, NULL = 5, 0, 1  # call targets: the slot's instance, the last stale id, null


def call(slot, op, target=LIVE):
    return [slot, target, op]


def instantiate(slot, w, h, analysis=False):
    # x, y, width (kind 2 = a side 1..64), height, a real record, then 0 to keep
    # person analysis on (else the instance starts in Whole Frame mode)
    return call(slot, 0) + [0, 0, 2, w - 1, 2, h - 1, 5, 0 if analysis else 1]


def deinstantiate(slot, target=LIVE):
    return call(slot, 1, target)


FLOATS = [0.0, 1.0, 0.5, 0.002, 0.0021, 3.0, 2.6, -1.0, 1e30, -0.0, 'nan', 'inf', '-inf', 'denorm']


def set_param(slot, index, value, target=LIVE):
    return call(slot, 2, target) + [1, index, 1, FLOATS.index(value), 3]


def frame(slot, form=8, texture=0, w=32, h=16, fbo=3, target=LIVE):
    sizes = {0: (64, 32), 1: (64, 64), 2: (1, 1)}.get(texture, (16, 16))
    out = call(slot, 3, target) + [texture]
    if sizes[0] > 1:
        out.append(w - 1)
    if sizes[1] > 1:
        out.append(h - 1)
    out += [fbo, form]
    if form == 4:  # two inputs
        out += [1]
    if form == 5:  # the four sizes: 0, 32, 0xFFFFFFFF, 64 (Width, Height, HardwareWidth, HardwareHeight)
        out += [0, 2, 31, 1, 1, 2, 63]
    if form == 7:  # the record pointer: a small integer
        out += [0x00, 0x10]
    return out


def clock(slot, frames60):
    return call(slot, 10) + [frames60 + 1]


def resize(slot, w, h):
    return call(slot, 6) + [2, w - 1, 2, h - 1, 5]


def quirk(deinitialise):
    return call(0, 11) + [1 if deinitialise else 0]


def frames(slot, n, step=2, **kw):
    out = []
    for _ in range(n):
        out += clock(slot, step) + frame(slot, **kw)
    return out


SEEDS = {
    # The analyser's worker gets frames in AI Person mode, then the instance goes.
    'ai-person-frames': instantiate(0, 32, 18, analysis=True) + set_param(0, 8, 1.0) + frames(0, 16) + deinstantiate(0),
    # Auto mode, resized while it runs, then Input Alpha and Whole Frame.
    'auto-resize-modes': instantiate(0, 48, 27, analysis=True) + frames(0, 6) + resize(0, 27, 48) + frames(0, 6)
    + set_param(0, 8, 2.6) + frames(0, 4) + set_param(0, 8, 3.0) + frames(0, 4) + deinstantiate(0),
    # Mixed out and back: pass-through frames, then the effect resumes.
    'mix-out-and-back': instantiate(1, 16, 16) + set_param(1, 7, 0.002) + frames(1, 3)
    + set_param(1, 7, 0.0021) + frames(1, 3) + set_param(1, 7, 'nan') + frames(1, 2) + deinstantiate(1),
    # Every broken frame record in turn, and bad textures and framebuffers.
    'broken-frames': instantiate(0, 20, 20) + sum((frame(0, form=f) for f in range(8)), [])
    + frame(0, texture=3) + frame(0, texture=4) + frame(0, texture=5) + frame(0, fbo=1) + frame(0, fbo=0)
    + frame(0, texture=2) + frame(0, texture=1, w=64, h=64) + deinstantiate(0),
    # Three instances, one removed mid-way; calls through the stale and null ids.
    'three-instances-stale-ids': instantiate(0, 8, 8) + instantiate(1, 64, 64, analysis=True) + instantiate(2, 1, 1)
    + frames(1, 3) + deinstantiate(1) + frame(1, target=STALE) + set_param(0, 1, 0.5, target=STALE)
    + frame(0, target=NULL) + frames(0, 2) + frames(2, 2) + deinstantiate(0) + deinstantiate(2),
    # Host quirks: de-initialise with an instance alive, initialise again, keep drawing.
    'deinitialise-while-alive': instantiate(0, 32, 32) + frames(0, 2) + quirk(True) + frames(0, 2)
    + quirk(False) + deinstantiate(0),
}

if __name__ == '__main__':
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'plugmain')
    for name, consumed in SEEDS.items():
        with open(os.path.join(folder, name + '.seq'), 'wb') as f:
            f.write(bytes(b & 0xFF for b in reversed(consumed)))
