// The encoder: the same walk over the descriptors as the decoder, writing
// each length once what it covers is written.
#include "codec.h"

namespace llrpd::codec {
namespace {

// Appends the low width bytes of value, most significant first; higher bits are dropped. Put(out,
// 0x1234, 2) appends 0x12, then 0x34.
void Put(std::vector<uint8_t>& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites width bytes in place, in the same byte order as Put. They must already exist, so
// callers first Put zeros to hold the room.
void PutAt(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// Appends exactly size bytes: a shorter string is filled up with zeros and a longer one is cut, so
// a fixed-size field keeps its width.
void PutBytes(std::vector<uint8_t>& out, const std::string& bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out.push_back(i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
}

void EncodeFields(const Desc& desc, const Node& node, std::vector<uint8_t>& out) {
    static const Value kNone;
    unsigned bits = 0;
    int pending = 0;
    size_t index = 0;
    for (const FieldDesc& field : desc.fields) {
        if (field.kind == Kind::End) break;
        const Value& value = field.kind == Kind::Reserved ? kNone
                             : index < node.fields.size() ? node.fields[index]
                                                          : kNone;
        // Reserved fields have no entry in node.fields; advancing index for them would shift every
        // later value by one.
        if (field.kind != Kind::Reserved) ++index;
        switch (field.kind) {
            case Kind::U1:
            case Kind::U2:
            case Kind::Reserved: {
                int count = BitsOf(field);
                uint64_t mask = (uint64_t{1} << count) - 1;
                bits = static_cast<unsigned>(bits << count | (value.number & mask));
                pending += count;
                // Bits leave only as whole bytes, so neighbouring bit fields must add up to a
                // multiple of eight. A U1 of 1 gives bits 1, pending 1; seven reserved bits then
                // make bits 0x80, pending 8, and 0x80 goes out.
                while (pending >= 8) {
                    pending -= 8;
                    out.push_back(static_cast<uint8_t>(bits >> pending));
                }
                bits &= (1u << pending) - 1;
                break;
            }
            case Kind::U8:
            case Kind::S8:
                Put(out, value.number, 1);
                break;
            case Kind::U16:
            case Kind::S16:
                Put(out, value.number, 2);
                break;
            case Kind::U32:
                Put(out, value.number, 4);
                break;
            case Kind::U64:
                Put(out, value.number, 8);
                break;
            case Kind::U96:
                PutBytes(out, value.bytes, 12);
                break;
            case Kind::U1V:
                Put(out, value.number, 2);
                // Modulo 65536 matches the count as the two bytes above carry it; 12 bits need (12
                // + 7) / 8 = 2 bytes.
                PutBytes(out, value.bytes, (value.number % 65536 + 7) / 8);
                break;
            case Kind::U8V:
            case Kind::U16V:
            case Kind::U32V: {
                size_t width = field.kind == Kind::U8V ? 1 : field.kind == Kind::U16V ? 2 : 4;
                Put(out, value.items.size(), 2);
                for (uint32_t item : value.items) Put(out, item, width);
                break;
            }
            case Kind::Utf8V:
                Put(out, value.bytes.size(), 2);
                PutBytes(out, value.bytes, value.bytes.size());
                break;
            case Kind::BytesToEnd:
                PutBytes(out, value.bytes, value.bytes.size());
                break;
            case Kind::End:
                break;
        }
    }
}

}  // namespace

// A type without a descriptor writes nothing, and its children are dropped with it. The TV form
// returns early because it has no length to fill in, and children of such a node are not written.
void EncodeParameter(const Node& node, std::vector<uint8_t>& out) {
    const Desc* desc = FindParameter(node.type);
    if (desc == nullptr) return;
    if (IsTv(node.type)) {
        out.push_back(static_cast<uint8_t>(0x80 | node.type));
        EncodeFields(*desc, node, out);
        return;
    }
    size_t start = out.size();
    Put(out, node.type, 2);
    Put(out, 0, 2);
    EncodeFields(*desc, node, out);
    for (const Node& child : node.children) EncodeParameter(child, out);
    // The length includes the four bytes of type and length: with six bytes of fields and children
    // it is 10.
    PutAt(out, start + 2, out.size() - start, 2);
}

std::vector<uint8_t> Encode(const Message& message) {
    std::vector<uint8_t> out;
    // Three version bits sit above ten type bits: version 1 and type 62 give 1024 + 62 = 0x043e.
    Put(out, (message.version & 7u) << 10 | (message.body.type & 0x3ffu), 2);
    Put(out, 0, 4);
    Put(out, message.id, 4);
    if (const Desc* desc = FindMessage(message.body.type)) EncodeFields(*desc, message.body, out);
    for (const Node& child : message.body.children) EncodeParameter(child, out);
    PutAt(out, 2, out.size(), 4);
    return out;
}

}  // namespace llrpd::codec
