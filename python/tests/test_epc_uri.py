"""Tag.uri: the tag's URI by the GS1 tag data standard, through the library."""

from __future__ import annotations

import threading

import pytest

import uhf

# PC+EPC blocks and their URIs: a pure identity of each scheme, the empty
# component, and raw URIs (another header, another length, an ISO
# identifier after its AFI, a value out of range for its partition).
CASES = [
    ("30003074257BF7194E4000001A85", "urn:epc:id:sgtin:0614141.812345.6789"),
    ("30003174257BF4499602D2000000", "urn:epc:id:sscc:0614141.1234567890"),
    ("30003274257BF460720000000190", "urn:epc:id:sgln:0614141.12345.400"),
    ("30003374257BF40C0E4000000190", "urn:epc:id:grai:0614141.12345.400"),
    ("30003474257BF40000000000162E", "urn:epc:id:giai:0614141.5678"),
    ("3000355AB1C60003039000000190", "urn:epc:id:gid:95100000.12345.400"),
    ("3000322039324330800000000000", "urn:epc:id:sgln:061414100000..0"),
    ("3000E2801160600002054A6B1C10", "urn:epc:raw:96.xE2801160600002054A6B1C10"),
    ("28001111222233334444AAAA", "urn:epc:raw:80.x1111222233334444AAAA"),
    ("31A23074257BF7194E4000001A85", "urn:epc:raw:96.xA2.x3074257BF7194E4000001A85"),
    ("3000303BD0900000008000000005", "urn:epc:raw:96.x303BD0900000008000000005"),
    ("0000", "urn:epc:raw:0.x"),
]


@pytest.mark.parametrize("block,uri", CASES)
def test_uri_of_each_kind_of_tag(block: str, uri: str) -> None:
    tag = uhf.Tag.from_pc_epc(bytes.fromhex(block))
    assert tag.uri == uri
    assert isinstance(tag.uri, str)


def test_tags_the_reader_reports_carry_their_uri(start_sim) -> None:
    tags = {block[4:]: uri for block, uri in CASES[:7]}
    sim = start_sim(tags="".join(epc + "\n" for epc in tags))
    with uhf.Reader(sim.device) as reader:
        seen = list(reader.inventory(duration=5, count=len(tags)))
        single = reader.inventory_single()
    assert {t.epc.hex().upper(): t.uri for t in seen} == tags
    assert single is not None and single.uri == tags[single.epc.hex().upper()]


def test_uri_needs_no_lock() -> None:
    # While another thread holds the library (a call in progress), the URI
    # comes all the same: the call keeps no state and takes no lock.
    tag = uhf.Tag.from_pc_epc(bytes.fromhex(CASES[0][0]))
    held = threading.Event()
    release = threading.Event()

    def hold() -> None:
        with uhf._library.lock:
            held.set()
            release.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(10)
        uris = []
        asker = threading.Thread(target=lambda: uris.append(tag.uri))
        asker.start()
        asker.join(10)
        assert uris == [CASES[0][1]]
    finally:
        release.set()
        holder.join()
