#!/usr/bin/env python3
"""Watches two doors, a reader at each: one line per report with the door's name.

    examples/python/two_doors.py front=/dev/ttyUSB0 back=/dev/ttyUSB1 --duration 60

Both readers inventory in the background, on the library's threads, until
the time is up or Ctrl-C; a reader that is lost is reported and the other
goes on.
"""

import argparse
import threading
from typing import List, Optional

import uhf


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("doors", nargs=2, metavar="NAME=DEVICE", help="a door and its reader")
    parser.add_argument("--duration", type=float, help="seconds to watch (default: until Ctrl-C)")
    args = parser.parse_args()

    doors = [door.partition("=")[::2] for door in args.doors]
    readers: List[uhf.Reader] = []
    lines = threading.Lock()  # one line at a time from the two readers' threads
    ended = threading.Event()
    running = [len(doors)]

    def watch(name: str, reader: uhf.Reader) -> None:
        def on_tag(tag: uhf.Tag) -> None:
            with lines:
                print("%s %s" % (name, tag.epc.hex().upper()), flush=True)

        def on_end(error: Optional[BaseException]) -> None:
            with lines:
                if error is not None:
                    print("%s: %s" % (name, error), flush=True)
                running[0] -= 1
                if running[0] == 0:
                    ended.set()

        reader.start_inventory(on_tag, on_end=on_end)

    try:
        for name, device in doors:
            readers.append(uhf.Reader(device))
            watch(name, readers[-1])
        ended.wait(args.duration)
    except uhf.UhfError as e:
        print("two_doors: %s" % e)
        return 1
    except KeyboardInterrupt:
        pass
    finally:
        for reader in readers:
            try:
                reader.close()
            except uhf.UhfError as e:  # the stop failed; the reader is closed all the same
                print("two_doors: %s" % e)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
