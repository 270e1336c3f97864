// The decoder: one walk over the descriptors for every message, checking
// each length against what its holder has left before reading a byte.
#include <string>

#include "codec.h"

namespace llrpd::codec {
namespace {

// Reads big-endian values and MSB-first bits from a span whose size the
// caller checks first.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    size_t Left() const { return data_.size() - pos_; }
    uint64_t BitsLeft() const { return uint64_t{Left()} * 8 - bit_; }
    bool AtEnd() const { return pos_ == data_.size(); }
    uint8_t Peek(size_t at = 0) const { return data_[pos_ + at]; }
    uint64_t Take(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = value << 8 | data_[pos_++];
        return value;
    }
    uint64_t TakeBits(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = value << 1 | ((data_[pos_] >> (7 - bit_)) & 1);
            if (++bit_ == 8) {
                bit_ = 0;
                ++pos_;
            }
        }
        return value;
    }
    std::span<const uint8_t> Slice(size_t size) {
        auto slice = data_.subspan(pos_, size);
        pos_ += size;
        return slice;
    }
    std::string TakeBytes(size_t size) {
        auto slice = Slice(size);
        return {slice.begin(), slice.end()};
    }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    int bit_ = 0;
};

size_t WidthOf(Kind kind) {
    switch (kind) {
        case Kind::U8:
        case Kind::S8:
            return 1;
        case Kind::U16:
        case Kind::S16:
            return 2;
        case Kind::U32:
            return 4;
        case Kind::U64:
            return 8;
        case Kind::U96:
            return 12;
        default:
            return 0;
    }
}

size_t ItemWidthOf(Kind kind) {
    return kind == Kind::U8V ? 1 : kind == Kind::U16V ? 2 : kind == Kind::U32V ? 4 : 0;
}

// The size of a TV parameter's fields (all of them fixed).
size_t TvSizeOf(const Desc& desc) {
    size_t bits = 0;
    for (const FieldDesc& field : desc.fields) {
        if (field.kind == Kind::End) break;
        bits += IsBitField(field.kind) ? BitsOf(field) : WidthOf(field.kind) * 8;
    }
    return bits / 8;
}

std::string NameOfParameter(uint16_t type) {
    const Desc* desc = FindParameter(type);
    return desc ? desc->name : "parameter type " + std::to_string(type);
}

class Decoder {
  public:
    std::optional<Fault> fault;

    // The fields and then the parameters of a message or a TLV parameter,
    // or the fields of a TV one; the reader holds exactly its body.
    bool Body(const Desc& desc, bool tv, Reader& in, Node& node) {
        return Fields(desc, in, node) && (tv || Parameters(desc, in, node));
    }

  private:
    std::vector<uint16_t> path_;

    bool Fail(Status status, uint16_t offender, std::string text) {
        fault.emplace();
        fault->status = status;
        fault->path = path_;
        fault->offender = offender;
        fault->text = std::move(text);
        return false;
    }
    bool FailField(const Desc& desc, const FieldDesc& field, int index, Status why,
                   const std::string& what) {
        fault.emplace();
        fault->status = M_FieldError;
        fault->path = path_;
        fault->field = index;
        fault->fieldStatus = why;
        fault->text = std::string(desc.name) + "." + field.name + ": " + what;
        return false;
    }

    bool Fields(const Desc& desc, Reader& in, Node& node) {
        int index = 0;
        for (const FieldDesc& field : desc.fields) {
            if (field.kind == Kind::End) break;
            auto need = [&](uint64_t bytes) {
                if (in.Left() >= bytes) return true;
                return FailField(desc, field, index, A_Invalid,
                                 "needs " + std::to_string(bytes) + " bytes, " +
                                     std::to_string(in.Left()) + " left");
            };
            Value value;
            if (IsBitField(field.kind)) {
                int bits = BitsOf(field);
                if (in.BitsLeft() < static_cast<uint64_t>(bits))
                    return FailField(desc, field, index, A_Invalid, "runs past the end");
                value.number = in.TakeBits(bits);
                if (field.kind == Kind::Reserved) continue;
            } else if (size_t width = WidthOf(field.kind); width != 0) {
                if (!need(width)) return false;
                if (field.kind == Kind::U96) {
                    value.bytes = in.TakeBytes(width);
                } else {
                    value.number = in.Take(width);
                }
            } else if (field.kind == Kind::BytesToEnd) {
                value.bytes = in.TakeBytes(in.Left());
            } else {
                if (!need(2)) return false;
                uint64_t count = in.Take(2);
                if (field.kind == Kind::U1V) {
                    if (!need((count + 7) / 8)) return false;
                    value = Value::Bits(count, in.TakeBytes((count + 7) / 8));
                } else if (field.kind == Kind::Utf8V) {
                    if (!need(count)) return false;
                    value.bytes = in.TakeBytes(count);
                } else {
                    size_t width = ItemWidthOf(field.kind);
                    if (!need(count * width)) return false;
                    value.items.reserve(count);
                    for (uint64_t i = 0; i < count; ++i)
                        value.items.push_back(static_cast<uint32_t>(in.Take(width)));
                }
            }
            if (field.max >= 0 && value.number > static_cast<uint64_t>(field.max)) {
                return FailField(desc, field, index, A_OutOfRange,
                                 std::to_string(value.number) + " is not a defined value (0 to " +
                                     std::to_string(field.max) + ")");
            }
            node.fields.push_back(std::move(value));
            ++index;
        }
        return true;
    }

    // The first place at or after from that takes a parameter of this type.
    static int PlaceOf(const Desc& desc, size_t from, uint16_t type) {
        for (size_t s = from; s < desc.subs.size() && desc.subs[s].types[0] != 0; ++s) {
            for (uint16_t t : desc.subs[s].types) {
                if (t == type) return static_cast<int>(s);
            }
        }
        return -1;
    }

    // Each place from..to-1 that was left with fewer parameters than it
    // needs is a missing parameter.
    bool Filled(const Desc& desc, size_t from, size_t count, size_t to) {
        for (size_t s = from; s < to && desc.subs[s].types[0] != 0; ++s) {
            if ((s == from ? count : 0) < desc.subs[s].min) {
                uint16_t missing = desc.subs[s].types[0];
                return Fail(
                    M_MissingParameter, missing,
                    std::string(desc.name) + ": " + NameOfParameter(missing) + " is missing");
            }
        }
        return true;
    }

    bool Parameters(const Desc& desc, Reader& in, Node& node) {
        size_t place = 0;
        size_t count = 0;
        while (!in.AtEnd()) {
            uint16_t type = 0;
            size_t length = 0;
            size_t header = 0;
            const Desc* child = nullptr;
            if (in.Peek() & 0x80) {
                type = in.Peek() & 0x7f;
                child = FindParameter(type);
                if (child == nullptr) {
                    return Fail(M_UnknownParameter, type,
                                std::string(desc.name) + ": unknown TV parameter type " +
                                    std::to_string(type));
                }
                header = 1;
                length = 1 + TvSizeOf(*child);
                if (length > in.Left()) {
                    return Fail(M_ParameterError, type,
                                std::string(child->name) + " needs " + std::to_string(length) +
                                    " bytes, " + std::to_string(in.Left()) + " left in " +
                                    desc.name);
                }
            } else {
                if (in.Left() < 4) {
                    return Fail(M_ParameterError, 0,
                                std::string(desc.name) + ": " + std::to_string(in.Left()) +
                                    " bytes left over, too few for a parameter");
                }
                type = static_cast<uint16_t>((in.Peek() << 8 | in.Peek(1)) & 0x3ff);
                length = static_cast<size_t>(in.Peek(2) << 8 | in.Peek(3));
                header = 4;
                if (length < 4) {
                    return Fail(M_ParameterError, type,
                                NameOfParameter(type) + " has length " + std::to_string(length) +
                                    ", below its 4-byte header");
                }
                if (length > in.Left()) {
                    return Fail(M_ParameterError, type,
                                NameOfParameter(type) + " has length " + std::to_string(length) +
                                    ", past the " + std::to_string(in.Left()) + " bytes left in " +
                                    desc.name);
                }
                child = FindParameter(type);
                if (child == nullptr || IsTv(type)) {
                    return Fail(M_UnknownParameter, type,
                                std::string(desc.name) + ": unknown parameter type " +
                                    std::to_string(type));
                }
            }

            int at = PlaceOf(desc, place, type);
            if (at < 0) {
                bool earlier = PlaceOf(desc, 0, type) >= 0;
                return Fail(M_UnexpectedParameter, type,
                            std::string(desc.name) + ": " + child->name +
                                (earlier ? " is out of order" : " does not belong here"));
            }
            if (static_cast<size_t>(at) == place && count > 0) {
                if (!desc.subs[place].many) {
                    return Fail(M_DuplicateParameter, type,
                                std::string(desc.name) + ": " + child->name + " more than once");
                }
                ++count;
            } else {
                if (count > 0 || static_cast<size_t>(at) != place) {
                    if (!Filled(desc, place, count, static_cast<size_t>(at))) return false;
                }
                place = static_cast<size_t>(at);
                count = 1;
            }

            if (static_cast<int>(path_.size()) >= kMaxDepth) {
                return Fail(M_ParameterError, type,
                            std::string(child->name) + " nests deeper than " +
                                std::to_string(kMaxDepth) + " parameters");
            }
            Reader body(in.Slice(length).subspan(header));
            Node decoded(type);
            path_.push_back(type);
            if (!Body(*child, header == 1, body, decoded)) return false;
            path_.pop_back();
            node.children.push_back(std::move(decoded));
        }
        return Filled(desc, place, count, desc.subs.size());
    }
};

}  // namespace

Header ReadHeader(std::span<const uint8_t> bytes) {
    Reader in(bytes.first(kHeaderSize));
    uint64_t head = in.Take(2);
    return {.version = static_cast<uint8_t>((head >> 10) & 7),
            .type = static_cast<uint16_t>(head & 0x3ff),
            .length = static_cast<uint32_t>(in.Take(4)),
            .id = static_cast<uint32_t>(in.Take(4))};
}

Decoded Decode(std::span<const uint8_t> frame) {
    Decoded out;
    auto fail = [&](Status status, std::string text) {
        out.fault.emplace();
        out.fault->status = status;
        out.fault->text = std::move(text);
        return out;
    };
    if (frame.size() < kHeaderSize) {
        return fail(M_ParameterError, "a message of " + std::to_string(frame.size()) +
                                          " bytes is shorter than its 10-byte header");
    }
    Header header = ReadHeader(frame);
    out.message.version = header.version;
    out.message.id = header.id;
    out.message.body.type = header.type;
    if (header.length != frame.size()) {
        return fail(M_ParameterError, "the header gives a length of " +
                                          std::to_string(header.length) + ", the message has " +
                                          std::to_string(frame.size()) + " bytes");
    }
    if (header.version != 1) {
        return fail(M_UnsupportedVersion, "version " + std::to_string(header.version) +
                                              " is not supported; this reader speaks version 1");
    }
    const Desc* desc = FindMessage(header.type);
    if (desc == nullptr) {
        return fail(M_UnsupportedMessage, "unknown message type " + std::to_string(header.type));
    }
    Decoder decoder;
    Reader body(frame.subspan(kHeaderSize));
    if (!decoder.Body(*desc, false, body, out.message.body)) out.fault = std::move(decoder.fault);
    return out;
}

}  // namespace llrpd::codec
