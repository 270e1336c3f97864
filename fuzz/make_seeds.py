#!/usr/bin/env python3
# Writes the seed corpora of the fuzz harnesses: frames of every kind the
# protocol has (handshake, answers of every operation in plain and CRC form,
# stuffed bytes, the two-byte length field, noise, split and late streams)
# laid out as each harness reads its input (see the comments at the top of
# fuzz/receive_frame.cpp and fuzz/operations.cpp).
#
#   python3 fuzz/make_seeds.py fuzz/corpus
#
# writes fuzz/corpus/receive/, fuzz/corpus/operations/, fuzz/corpus/telnet/,
# fuzz/corpus/llrp/ and fuzz/corpus/epc/; the files are tracked, so run it
# again after changing an input layout and commit them.
import os, sys
root = sys.argv[1]
def crc16(bs):
    c = 0xFFFF
    for b in bs:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c ^ 0xFFFF
def encode(code, payload, long=False):
    crc = 2 if code & 0x80 else 0
    L = 2 + len(payload) + crc
    lf = long or L > 127
    if lf: L += 1
    out = [0xAA] + ([0x80 | (L >> 7), L & 0x7F] if lf else [L]) + [code] + list(payload)
    if crc:
        c = crc16(out[1:]); out += [c >> 8, c & 0xFF]
    return out + [0x55]
def stuff(f):
    o = [f[0]]
    for b in f[1:-1]:
        if b in (0xAA, 0x55, 0xFF): o.append(0xFF)
        o.append(b)
    return o + [f[-1]]
def wire(code, payload, long=False): return stuff(encode(code, payload, long))
def write(harness, name, data):
    d = os.path.join(root, harness); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(bytes(data))
# ReceiveFrame: control byte, then the stream.
R = 'receive'
write(R, 'handshake-plain', [0] + [0xAA, 0x02, 0x00, 0x55])
write(R, 'handshake-answer', [0] + [0xAA, 0x03, 0x00, 0x00, 0x55])
write(R, 'handshake-crc', [0] + [0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55])
write(R, 'set-power-escaped', [0] + [0xAA, 0x04, 0x02, 0x01, 0xFF, 0xFF, 0x55])
write(R, 'noise-then-frame', [0] + [0x12, 0x55, 0xFF, 0x00] + wire(0x81, [0x00, 0x1E]))
write(R, 'long-length-213', [0] + wire(0xA0, [0x00, 0x00, 0xCE] + [0x5A] * 206 + [0x30] + [0x11] * 1))
write(R, 'long-field-short-length-crc', [0] + wire(0x81, [0x00, 0x1E], long=True))
write(R, 'long-field-short-length-plain', [0] + wire(0x01, [0x00, 0x1E], long=True))
write(R, 'slow-reads', [0x05] + wire(0x87, [0x00] + list(range(9))))
write(R, 'near-wrap', [0x08 | 0x03] + wire(0x90, [0x01]))
write(R, 'failed-read', [0x10, 3] + wire(0x01, [0x00, 0x20]))
write(R, 'split-gap', [0x20, 128, 100] + wire(0x12, [0x00]))
write(R, 'two-frames', [0] + wire(0x10, [0x00, 0x30] + [0xAA, 0x55] * 7) + wire(0x10, [0x00, 0x00, 0x00]))
write(R, 'blocks-two-frames', [0x40, 6] + wire(0x10, [0x00, 0x30] + [0xAA, 0x55] * 7) + wire(0x10, [0x00, 0x00, 0x00]))
write(R, 'blocks-split-late', [0x60, 255, 200, 126] + wire(0x93, [0x00] + [0x77] * 300))
# Operations: op, flags, 8 argument bytes, [delay], answers.
O = 'operations'
ops = ['GetPower','SetPower','GetFrequency','SetFrequency','SetFrequencyEx','GetVersion','ReadCommand',
       'ReadStatus','Inventory','GetReceived','StopGet','InventorySingle','InventoryAdvanced',
       'GetInventoryAdvancedStatus','ReadBuffer','GetBuffer','ReadData','WriteData','EraseData','LockMem',
       'KillTag','ReadDataSingle','WriteDataSingle','EraseDataSingle','LockMemSingle','KillTagSingle',
       'ReadDataNoCnt','ReadDataSingleNoCnt','AddSelect','DeleteSelect','GetSelect','GetSelectReceived',
       'ChooseSelect','OpenAndConnect','CloseAndDisconnect','IoLines']
idx = {n: i for i, n in enumerate(ops)}
pc = [0x30, 0x00] + [0xE2, 0x00, 0x68, 0x94, 0x00, 0x00, 0x50, 0x1E, 0xAA, 0x55, 0xFF, 0x01]
def chunk(payload): return [len(payload) >> 8, len(payload) & 0xFF] + payload
answers = {
 'GetPower': [0x00, 0x1E], 'SetPower': [0x00], 'GetFrequency': [0x00, 0, 1, 0x69, 5, 0x10, 2, 0],
 'SetFrequency': [0x01], 'SetFrequencyEx': [0x00], 'GetVersion': [0x00] + list(range(1, 10)),
 'ReadCommand': [0x00, 0x42], 'ReadStatus': [0x00, 0x07], 'Inventory': [0x01], 'GetReceived': [0x00] + pc,
 'StopGet': [0x00], 'InventorySingle': [0x00] + pc, 'InventoryAdvanced': [0x01],
 'GetInventoryAdvancedStatus': [0x00, 0x01, 0x2C], 'ReadBuffer': [0x01],
 'GetBuffer': [0x00, 0x00, 0x07, 0x00, 0x0C, 0xAB, 0xC0], 'ReadData': [0x00] + [0x11, 0x22, 0x33, 0x44] * 2,
 'WriteData': [0x00], 'EraseData': [0x81, 0x0B], 'LockMem': [0x00], 'KillTag': [0x83, 0x04],
 'ReadDataSingle': [0x00, 0xDE, 0xAD, 0xBE, 0xEF] + pc, 'WriteDataSingle': [0x00] + pc,
 'EraseDataSingle': [0x00] + pc, 'LockMemSingle': [0x00] + pc, 'KillTagSingle': [0x00] + pc,
 'ReadDataNoCnt': [0x00, 0x00, 0x04, 1, 2, 3, 4], 'ReadDataSingleNoCnt': [0x00, 0x00, 0x08] + list(range(8)) + pc,
 'AddSelect': [0x00], 'DeleteSelect': [0x00], 'GetSelect': [0x01],
 'GetSelectReceived': [0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x05, 0x10, 0xAB, 0xCD, 0x99],
 'ChooseSelect': [0x00], 'OpenAndConnect': [0x00], 'CloseAndDisconnect': [0x00], 'IoLines': [0x00],
}
args = [0x03, 0x00, 0x02, 0x00, 0x02, 0x30, 0x55, 0xAA]
for name, payload in answers.items():
    i = idx[name]
    write(O, name + '-framed', [i, 0x04] + args + chunk(payload))
    write(O, name + '-framed-crc', [i, 0x05] + args + chunk(payload))
codes = {'GetPower': 0x01, 'ReadData': 0x13, 'GetBuffer': 0x42, 'ReadDataNoCnt': 0x13, 'GetReceived': 0x10,
         'GetSelectReceived': 0x3A, 'WriteDataSingle': 0x21}
for name, code in codes.items():
    i = idx[name]
    write(O, name + '-raw', [i, 0x00] + args + wire(code, answers[name]))
    write(O, name + '-raw-crc', [i, 0x01] + args + wire(code | 0x80, answers[name]))
    write(O, name + '-long-field', [i, 0x0D] + args + chunk(answers[name]))
big = [0x00, 0x07, 0xD0] + [(i * 7) & 0xFF for i in range(2000)]
write(O, 'ReadDataNoCnt-long', [idx['ReadDataNoCnt'], 0x05] + args + chunk(big))
write(O, 'GetBuffer-long', [idx['GetBuffer'], 0x04] + args + chunk([0x00, 0, 1, 0x3E, 0x80] + [0x5A] * 2000))
write(O, 'GetReceived-stream', [idx['GetReceived'], 0x44] + args + chunk([0x00] + pc) * 3 + chunk([0x00, 0x08, 0, 1, 2, 3]))
write(O, 'GetSelectReceived-stream', [idx['GetSelectReceived'], 0x45] + args + chunk(answers['GetSelectReceived']) * 2)
write(O, 'OpenAndConnect-not-connected', [idx['OpenAndConnect'], 0x00] + args + chunk([0x00]))
write(O, 'late-answer', [idx['GetPower'], 0x24] + args + [140] + chunk([0x00, 0x10]))
write(O, 'wrong-code', [idx['GetVersion'], 0x15] + args + [0x07] + chunk(answers['GetVersion']))
write(O, 'not-connected', [idx['ReadData'], 0x02] + args + chunk(answers['ReadData']))
# The Telnet layer: control byte, then the server's stream.
T = 'telnet'
IAC, SB, SE, WILL, WONT, DO, DONT = 0xFF, 0xFA, 0xF0, 0xFB, 0xFC, 0xFD, 0xFE
def iac(data): return [b for x in data for b in ([x, x] if x == 0xFF else [x])]
def sb(option, body): return [IAC, SB, option] + iac(body) + [IAC, SE]
opening = [IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44]
answers_8n1 = sb(44, [101, 0x00, 0x01, 0xC2, 0x00]) + sb(44, [102, 8]) + sb(44, [103, 1]) + sb(44, [104, 1])
write(T, 'ser2net-opening', [0x0F] + opening + sb(44, [107, 0]) + answers_8n1)
write(T, 'escaped-frame', [0x00] + iac(wire(0x02, [0x01, 0xFF])) + iac(wire(0x81, [0x00, 0xFF])))
write(T, 'purge-answer', [0x19] + iac(wire(0x10, [0x01, 0x30, 0x00])) + sb(44, [112, 1]) + iac(wire(0x00, [0x00])))
write(T, 'commands-between', [0x02, 0xAA, IAC, 0xF1, 0x03, IAC, 0xF9, 0x00, IAC, 0xF2, 0x00, IAC, 0xEF, 0x55])
write(T, 'signature', [0x0B] + sb(44, [100] + list(b'ser2net v4.3.11')) + sb(24, [1]))
write(T, 'long-subnegotiation', [0x06] + sb(24, [0xFF] * 1023) + [0x41])
write(T, 'endless-subnegotiation', [0x07] + [IAC, SB, 24] + [0x41] * 1100)
write(T, 'malformed', [0x01, IAC, SB, 44, 101, 0x25, 0x80, IAC, SE, IAC, SB, IAC, SE, IAC, SB, 24, IAC, 0x41])
write(T, 'negotiation-flood', [0x0D] + [IAC, DO, 24, 0x41] * 60 + [IAC, WILL, 24] * 60)
# The LLRP decoder: control byte (bits 0-2: the size of each read), then
# the client's stream of messages.
L = 'llrp'
def tlv(t, body): return [t >> 8, t & 0xFF, (len(body) + 4) >> 8, (len(body) + 4) & 0xFF] + body
def msg(t, body, mid=1, version=1):
    n = len(body) + 10
    return [version << 2 | t >> 8, t & 0xFF] + list(n.to_bytes(4, 'big')) + list(mid.to_bytes(4, 'big')) + body
u16 = lambda v: [v >> 8, v & 0xFF]
u32 = lambda v: list(v.to_bytes(4, 'big'))
selector = tlv(238, [0x1F, 0xC0])  # ROSpecID .. TagSeenCount, no AccessSpecID
report_spec = tlv(237, [1] + u16(0) + selector)
rospec = tlv(177, u32(1) + [0, 0] + tlv(178, tlv(179, [1]) + tlv(182, [1] + u32(2000))) +
             tlv(183, u16(1) + u16(1) + tlv(184, [0] + u32(0)) +
                 tlv(186, u16(1) + [1] + tlv(222, u16(1) + tlv(224, u16(1) + u16(1) + u16(20)) +
                     tlv(330, [0] + tlv(336, [0x40] + u16(4) + u32(0)))))) + report_spec)
write(L, 'client-session', [0x07] + msg(1, [0]) + msg(2, u16(0) + [0] + u16(0) + u16(0), 2) +
      msg(41, u32(0), 3) + msg(21, u32(0), 4) + msg(20, rospec, 5) + msg(24, u32(1), 6) +
      msg(72, [], 7) + msg(14, [], 8))
write(L, 'set-reader-config', [0x05] + msg(3, [0x80] + tlv(244, tlv(245, u16(2) + [0x80])) +
      report_spec + tlv(220, [1] + u32(1000)) + tlv(226, [0])))
write(L, 'filter-and-mask', [0x03] + msg(3, [0] + tlv(222, u16(1) + tlv(330, [0] + tlv(331, [0x40] +
      tlv(332, [0x40] + u16(32) + u16(16) + [0x30, 0x00]) + tlv(334, [0]))))))
write(L, 'report-and-event', [0x02] + msg(61, tlv(240, [0x8D] + [0x30] + [0x11] * 11 + [0x81, 0, 1, 0x88, 0, 3])) +
      msg(63, tlv(246, tlv(128, u32(0) + u32(5)) + tlv(256, u16(0)))))
write(L, 'version-and-unknown', [0x01] + msg(62, [], version=2) + msg(500, [0, 1]) + msg(1023, u32(25882) + [1, 2, 3]))
write(L, 'lying-lengths', [0x00] + msg(20, tlv(177, u32(1) + [0, 0])[:2] + [0x00, 0x40] + u32(1) + [0, 0]) +
      msg(62, [0xFF, 0, 0]))
write(L, 'oversized-then-keepalive', [0x06] + msg(1023, u32(1) + [0] + [0x5A] * 1100) + msg(62, []))
write(L, 'nested-errors', [0x07] + msg(100, tlv(287, u16(0) + u16(0) + tlv(289, u16(1) + u16(0) + tlv(289, u16(2) + u16(0) + tlv(288, u16(0) + u16(0)))))))
# UHFEpcToUri: the PC+EPC block itself.
E = 'epc'
def pc(epc, toggle=0, second=0): return [(len(epc) // 2) << 3 | toggle, second] + epc
for name, hexes in [('sgtin', '3074257BF7194E4000001A85'), ('sscc', '3174257BF4499602D2000000'),
                    ('sgln', '3274257BF460720000000190'), ('grai', '3374257BF40C0E4000000190'),
                    ('giai', '3474257BF40000000000162E'), ('gid', '355AB1C60003039000000190'),
                    ('sgln-partition-0', '322039324330800000000000'),
                    ('grai-partition-0', '330039324330800000000001'),
                    ('giai-partition-6', '341878903FFFFFFFFFFFFFFF'),
                    ('sgtin-partition-7', '303C00004000008000000005'),
                    ('sgtin-prefix-too-long', '303BD0900000008000000005'),
                    ('unprogrammed', '000000000000000000000000')]:
    write(E, name, pc(list(bytes.fromhex(hexes))))
write(E, 'iso-afi', pc(list(bytes.fromhex('3074257BF7194E4000001A85')), 1, 0xA2))
write(E, 'no-epc-words', pc([]))
write(E, 'sgtin-in-128-bits', pc(list(bytes.fromhex('3074257BF7194E4000001A8500000000'))))
write(E, 'longest', pc([0xAB] * 62, 1, 0xFF))
write(E, 'short-block', [0x30, 0x00] + [0x30] * 11)
# AccessSpecs: a target, a read, a write, a lock and a kill, with an
# operation count and a report at the AccessSpec's end.
target = tlv(339, [0x60] + u16(32) + u16(16) + [0xFF, 0xFF] + u16(16) + [0x30, 0x00])
ops = (tlv(341, u16(1) + u32(0) + [0x80] + u16(0) + u16(4)) +
       tlv(342, u16(2) + u32(0x12345678) + [0xC0] + u16(0) + u16(2) + u16(0xBEEF) + u16(0xCAFE)) +
       tlv(344, u16(3) + u32(0) + tlv(345, [0, 4])) + tlv(343, u16(4) + u32(0x0BADCAFE)))
access = tlv(207, u32(7) + u16(0) + [1, 0] + u32(0) + tlv(208, [1] + u16(3)) +
             tlv(209, tlv(338, target) + ops) + tlv(239, [1]))
write(L, 'access-operations', [0x04] + msg(40, access, 10) + msg(42, u32(7), 11) + msg(44, [], 12) +
      msg(43, u32(0), 13) + msg(41, u32(0), 14))
