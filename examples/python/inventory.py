#!/usr/bin/env python3
"""Prints every tag the reader sees: one line per report, then a summary.

    examples/python/inventory.py --device /dev/ttyUSB0 --duration 5

Without --duration it reads one round: until the module falls silent.
"""

import argparse

import uhf


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", help="the reader's serial device (default: UHF_DEVICE_COM4)")
    parser.add_argument("--duration", type=float, help="seconds to read (default: one round)")
    args = parser.parse_args()

    seen: dict[uhf.Tag, int] = {}
    try:
        with uhf.Reader(args.device) as reader:
            for tag in reader.inventory(duration=args.duration):
                seen[tag] = seen.get(tag, 0) + 1
                print("tag pc=%04X epc=%s" % (tag.pc, tag.epc.hex().upper()))
    except uhf.UhfError as e:
        print("inventory: %s" % e)
        return 1
    print("%d tags, %d reports" % (len(seen), sum(seen.values())))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
