#!/usr/bin/env python3
"""Writes HAND-M.CUR, the program's hand pointer: a 32x32 cursor drawn below as text
('#' outline, '.' fill, blank transparent), hot spot at the tip of the finger."""
import struct
import sys

ART = """
         ##
        #..#
        #..#
        #..#
        #..#
        #..###
        #..#..###
        #..#..#..##
     ## #..#..#..#.#
    #..##........#..#
    #...#...........#
     #..............#
      #.............#
      #.............#
       #...........#
       #...........#
        #.........#
        #.........#
        ###########
"""

def main(out):
    rows = [line.ljust(32)[:32] for line in ART.strip("\n").split("\n")]
    rows += [" " * 32] * (32 - len(rows))
    hot_x, hot_y = 9, 0
    # 32-bit BGRA rows, bottom-up, then a 1-bit AND mask (all 0: alpha decides).
    pixels = b""
    for row in reversed(rows):
        for ch in row:
            if ch == "#":
                pixels += bytes((0, 0, 0, 255))
            elif ch == ".":
                pixels += bytes((255, 255, 255, 255))
            else:
                pixels += bytes((0, 0, 0, 0))
    mask = b"\x00" * (4 * 32)
    header = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    icondir = struct.pack("<HHH", 0, 2, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 0, 0, hot_x, hot_y, len(image), 6 + 16)
    with open(out, "wb") as f:
        f.write(icondir + entry + image)

if __name__ == "__main__":
    main(sys.argv[1])
