#!/usr/bin/env python3
"""Reads a tag's TID: the tag named by --epc, else whichever single tag answers.

    examples/python/read_tid.py --device /dev/ttyUSB0 --epc 684E9A8E3849B4090010001B
"""

import argparse

import uhf


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", help="the reader's serial device (default: UHF_DEVICE_COM4)")
    parser.add_argument("--epc", type=bytes.fromhex, help="the tag's EPC in hexadecimal")
    args = parser.parse_args()

    try:
        with uhf.Reader(args.device) as reader:
            if args.epc is not None:
                tag, tid = uhf.Tag.from_epc(args.epc), reader.read(args.epc, uhf.Bank.TID)
            else:
                tag, tid = reader.read_single(uhf.Bank.TID)  # to the end of the bank
    except uhf.TagError as e:
        print("the tag refused: %s" % e.meaning)
        return 1
    except uhf.UhfError as e:
        print("read: %s" % e)
        return 1
    print("tag %s" % tag)
    print("tid %s" % tid.hex(" ", 2).upper())
    if len(tid) >= 4 and tid[0] == 0xE2:  # a Gen-2 class E2 TID
        designer = (tid[1] & 0x1F) << 4 | tid[2] >> 4
        model = (tid[2] & 0x0F) << 8 | tid[3]
        print("mask designer %03X, model %03X" % (designer, model))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
