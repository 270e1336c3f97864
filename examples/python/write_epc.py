#!/usr/bin/env python3
"""Gives a tag a new EPC and verifies it: the PC's length follows the new EPC.

    examples/python/write_epc.py --device /dev/ttyUSB0 \
        --epc 684E9A8E3849B4090010001B E2001122334455667788AABB

Without --epc it writes the tag that answers a single-shot inventory. The
access password, when the EPC is locked, comes from the file --password-file
names (8 hexadecimal digits), never from the command line.
"""

import argparse
import sys

import uhf


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", help="the reader's serial device (default: UHF_DEVICE_COM4)")
    parser.add_argument("--epc", type=bytes.fromhex, help="the tag's present EPC in hexadecimal")
    parser.add_argument("--password-file", help="a file holding the access password")
    parser.add_argument("new_epc", type=bytes.fromhex, help="the new EPC in hexadecimal")
    args = parser.parse_args()

    password = None
    if args.password_file:
        with open(args.password_file) as f:
            password = bytes.fromhex(f.read().strip())

    try:
        with uhf.Reader(args.device) as reader:
            tag = reader.write_epc(args.epc, args.new_epc, password=password)
    except uhf.VerifyError as e:
        print("written, but the tag reads back %s" % e.actual.hex().upper(), file=sys.stderr)
        return 1
    except uhf.UhfError as e:
        print("write_epc: %s" % e, file=sys.stderr)
        return 1
    except ValueError as e:
        print("write_epc: %s" % e, file=sys.stderr)
        return 2
    print("written and verified: %s" % tag)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
