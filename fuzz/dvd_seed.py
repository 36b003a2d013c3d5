#!/usr/bin/env python3
"""Writes a fuzz_dvd input from a disc's VIDEO_TS folder: dvd_seed.py VIDEO_TS N OUT
takes VIDEO_TS.IFO and VTS_0N_0.IFO (see fuzz_dvd.cpp for the layout)."""
import sys

SECTOR = 2048


def sectors(data):
    out = bytearray()
    parts = [data[i:i + SECTOR] for i in range(0, len(data), SECTOR)]
    for k, part in enumerate(parts):
        kept = part.rstrip(b"\0") or part[:1]
        out += len(kept).to_bytes(2, "big") + kept
    return len(parts), bytes(out)


folder, number, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(f"{folder}/VIDEO_TS.IFO", "rb") as f:
    count, manager = sectors(f.read())
with open(f"{folder}/VTS_{number:02d}_0.IFO", "rb") as f:
    _, title_set = sectors(f.read())
with open(target, "wb") as f:
    f.write(bytes([count]) + manager + title_set)
