// The LLRP codec: every message encoded and decoded back, exact bytes of
// hand-made messages, and malformed input refused with the status that
// names the parameter or field at fault.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "codec/frame.h"

namespace llrpd::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// A sample of a parameter of this type: every field set to a value that
// fits it (distinct from its neighbours'), every place in its parameter
// list filled (every alternative of a choice where more than one may come,
// else the one that variant picks), except optional places that would nest
// a parameter in one of its own type.
Node Sample(const Desc* desc, int variant, std::vector<uint16_t>& holders, uint64_t& seed) {
    uint16_t type = desc->type;
    Node node(type);
    for (const FieldDesc& field : desc->fields) {
        if (field.kind == Kind::End) break;
        // Reserved bits get no entry in node.fields, so an index into that list counts only the
        // fields that carry a value.
        if (field.kind == Kind::Reserved) continue;
        // The counter is shared by reference through the whole recursion, so a nested parameter
        // goes on from its holder's last value and fields that sit side by side get different
        // numbers. Without that, two neighbours swapped by the codec could still compare equal.
        ++seed;
        Value value;
        switch (field.kind) {
            case Kind::U1:
                value.number = seed % 2;
                break;
            case Kind::U2:
                value.number = seed % 4;
                break;
            case Kind::U8:
            case Kind::S8:
                // This gives 0x80 to 0xFE, so the top bit is set in every sample. The signed kind
                // shares it: the round trip expects the raw unsigned number back, and a decoder
                // that sign-extended it would fail the comparison.
                value.number = 0x80 + seed % 0x7f;
                break;
            case Kind::U16:
            case Kind::S16:
                // The seed starts at the message type, which has ten bits, and grows by one per
                // field, so the sum keeps its top bit set and stays within 16 bits.
                value.number = 0x8000 + seed;
                break;
            case Kind::U32:
                value.number = 0x80000000u + seed;
                break;
            case Kind::U64:
                value.number = 0x8000000000000000u + seed;
                break;
            case Kind::U96:
                value.bytes = std::string(12, static_cast<char>(0xE0 + seed % 16));
                break;
            case Kind::U1V:
                // Thirteen bits take two bytes, 8 + 5, and the last three bits of 0xF8 are zero
                // padding. A length that is no multiple of eight shows whether the codec keeps the
                // bit count apart from the byte count.
                value = Value::Bits(13, "\xAB\xF8");
                break;
            case Kind::U8V:
                value.items = {1, 0xFF};
                break;
            case Kind::U16V:
                value.items = {0x3000, 0xFFFF, 7};
                break;
            case Kind::U32V:
                value.items = {902750, 0xFFFFFFFFu};
                break;
            case Kind::Utf8V:
                // The last character takes two bytes in UTF-8, so the text is 8 characters but 9
                // bytes long, and a length counted in characters would cut it.
                value.bytes = "fw 1.2 \xC3\xA9";
                break;
            case Kind::BytesToEnd:
                // The explicit length is needed because the data starts with a zero byte; built
                // from the literal alone, the string would be empty.
                value.bytes = std::string("\x00\x01\xFE", 3);
                break;
            case Kind::Reserved:
            case Kind::End:
                break;
        }
        // A field with a bound gets a number from 0 to max instead of the one chosen above, since
        // the decoder refuses an enumeration value out of range. With max 2 and seed 31 it is 31 %
        // 3 = 1. A negative max means no bound. This has to follow the switch, which would
        // otherwise overwrite it.
        if (field.max >= 0) value.number = seed % (field.max + 1);
        node.fields.push_back(value);
    }
    for (const SubDesc& sub : desc->subs) {
        // A zero first type ends the list of places. It also means that count below is at least 1,
        // so variant % count never divides by zero.
        if (sub.types[0] == 0) break;
        size_t count = static_cast<size_t>(
            std::ranges::count_if(sub.types, [](uint16_t t) { return t != 0; }));
        for (size_t i = 0; i < count; ++i) {
            // A place that may repeat takes each alternative in turn. A single place takes the one
            // the variant picks: of two alternatives, variant 0 gives the first and variant 1 the
            // second.
            uint16_t alternative = sub.types[sub.many ? i : variant % count];
            // Optional places that lead back to this type or to one of its holders are left empty,
            // which is what ends the recursion. Required places are filled regardless, so a
            // definition whose required places formed a loop would recurse without end.
            if (sub.min == 0 &&
                (alternative == type || std::ranges::count(holders, alternative) > 0))
                continue;
            // The list holds only the types on the way down to the current node. Popping after the
            // call lets the same parameter type appear again in a sibling branch.
            holders.push_back(type);
            node.children.push_back(Sample(FindParameter(alternative), variant, holders, seed));
            holders.pop_back();
            if (!sub.many) break;
        }
    }
    return node;
}

// Builds the same message each time for a given type and variant, because the seed starts from the
// type and nothing random goes in. The four bytes of the id base differ from one another, so an id
// written in the wrong byte order would show.
Message SampleMessage(uint16_t type, int variant) {
    uint64_t seed = type;
    std::vector<uint16_t> holders;
    return {.version = 1,
            .id = 0x01020304u + type,
            .body = Sample(FindMessage(type), variant, holders, seed)};
}

// Counts the parameter types a tree holds.
void Collect(const Node& node, std::set<uint16_t>& types) {
    // The root's own type is left out: it is a message type, numbered apart from the parameter
    // types that the caller looks up in the set.
    for (const Node& child : node.children) {
        types.insert(child.type);
        Collect(child, types);
    }
}

// Comparing the trees shows that decoding loses nothing, and comparing the bytes again shows it
// even where two trees would count as equal. The set gathers types over both variants, and the
// check at the end guards Sample itself: a parameter that it never reached would otherwise go
// untested without notice.
TEST(LlrpCodec, EveryMessageRoundTrips) {
    std::set<uint16_t> seen;
    for (int variant = 0; variant < 2; ++variant)
        for (const Desc& desc : kMessages) {
            SCOPED_TRACE(desc.name);
            Message message = SampleMessage(desc.type, variant);
            Bytes bytes = Encode(message);
            Decoded decoded = Decode(bytes);
            ASSERT_FALSE(decoded.fault) << decoded.fault->text;
            EXPECT_EQ(decoded.message, message);
            EXPECT_EQ(Encode(decoded.message), bytes);
            Collect(message.body, seen);
        }
    // Every parameter of the definition appeared in some message.
    for (const Desc& desc : kParameters) EXPECT_TRUE(seen.count(desc.type)) << desc.name;
}

// Messages as a reader sends them, byte for byte: the header, TV and TLV
// parameters, packed bits, a bit string and vectors.
TEST(LlrpCodec, EncodesTheWireLayout) {
    struct Case {
        const char* name;
        Message message;
        Bytes bytes;
    };
    // The second byte is zero, so the length of 12 must be given or the string would end after one
    // byte.
    const std::string epc("\x30\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA", 12);
    const Case cases[] = {
        {"keepalive", {.id = 7, .body = Node(M::KEEPALIVE)}, {0x04, 0x3E, 0, 0, 0, 10, 0, 0, 0, 7}},
        {"connection event",
         {.id = 1,
          .body = Node(M::READER_EVENT_NOTIFICATION, {},
                       {Node(P::ReaderEventNotificationData, {},
                             {Node(P::UTCTimestamp, {uint64_t{0x0102030405060708}}),
                              Node(P::ConnectionAttemptEvent, {uint64_t{2}})})})},
         {0x04, 0x3F, 0,    0,  0,    32,  0, 0, 0, 1,        // header
          0x00, 0xF6, 0x00, 22,                               // ReaderEventNotificationData
          0x00, 0x80, 0x00, 12, 1,    2,   3, 4, 5, 6, 7, 8,  // UTCTimestamp
          0x01, 0x00, 0x00, 6,  0x00, 0x02}},                 // ConnectionAttemptEvent
        {"tag report",
         {.id = 0x11223344,
          .body = Node(M::RO_ACCESS_REPORT, {},
                       {Node(P::TagReportData, {},
                             {Node(P::EPC_96, {epc}), Node(P::AntennaID, {uint64_t{1}}),
                              Node(P::TagSeenCount, {uint64_t{0x0203}})})})},
         {0x04, 0x3D, 0,    0,    0,    33,   0x11, 0x22, 0x33, 0x44, 0x00,
          0xF0, 0x00, 23,   0x8D, 0x30, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
          0x66, 0x77, 0x88, 0x99, 0xAA, 0x81, 0x00, 0x01, 0x88, 0x02, 0x03}},
        {"bits, a bit string and a vector",
         {.id = 2,
          .body = Node(M::SET_READER_CONFIG, {uint64_t{1}},
                       {Node(P::ROReportSpec, {uint64_t{2}, uint64_t{0x0102}},
                             {Node(P::TagReportContentSelector,
                                   {1u, 0u, 0u, 1u, 0u, 0u, 1u, 1u, 1u, 0u})})})},
         {0x04, 0x03, 0,    0,    0,    24,   0,
          0,    0,    2,    0x80,                    // ResetToFactoryDefault, 7 reserved
          0x00, 0xED, 0x00, 13,   0x02, 0x01, 0x02,  // ROReportSpec
          0x00, 0xEE, 0x00, 6,    0x93, 0x80}},      // 1001 0011 1000 0000
    };
    // No message above sets a version, yet each must begin with 0x04: version 1 shifted left by
    // two, over the top two bits of the type. Lengths include headers. In the tag report the EPC
    // takes 1 + 12 bytes and the two other TV parameters 3 each, so TagReportData is 4 + 19 = 23
    // and the message 10 + 23 = 33.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.message), c.bytes);
    }
    // A bit string and a vector, in parameters on their own.
    Bytes mask;
    // The first value, 2, fills the top two bits of a byte, giving 0x80. The bit string is
    // preceded by its count in bits, 12, and not by the two bytes it takes. The length is 4 + 1 +
    // 2 + 2 + 2 = 11.
    EncodeParameter(Node(P::C1G2TagInventoryMask, {2u, 0x20u, Value::Bits(12, "\xAB\xC0")}), mask);
    EXPECT_EQ(mask, (Bytes{0x01, 0x4C, 0x00, 11, 0x80, 0x00, 0x20, 0x00, 12, 0xAB, 0xC0}));
    Bytes hops;
    // A vector is preceded by its number of items, here 2, which the encoder works out from the
    // list. The zero byte after the table number is reserved and has no value in the node. 902750
    // is 0x000DC65E on the wire.
    EncodeParameter(Node(P::FrequencyHopTable, {1u, std::vector<uint32_t>{902750, 903250}}), hops);
    EXPECT_EQ(hops, (Bytes{0x00, 0x93, 0x00, 16, 0x01, 0x00, 0x00, 0x02, 0x00, 0x0D, 0xC6, 0x5E,
                           0x00, 0x0D, 0xC8, 0x52}));
}

// Joins the parts in order. Messages are built from the inside out with it, so that each Tlv or
// Msg around them can measure a finished body.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// A TLV parameter whose length field says length (by default, the truth).
Bytes Tlv(uint16_t type, const Bytes& body, int length = -1) {
    // The length counts the four header bytes as well, so an empty parameter of type 900 becomes
    // 0x03 0x84 0x00 0x04. A length given by the caller changes only the two length bytes and
    // leaves the body as it is, which is how a case makes the two disagree.
    size_t size = length < 0 ? body.size() + 4 : static_cast<size_t>(length);
    return Cat({{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)},
                body});
}
// Puts the ten-byte header before a body, always with id 9, which the malformed cases check. The
// version sits above the top two bits of the type: version 1 and type 500 (0x1F4) give 0x05 0xF4.
// Only the low 16 bits of the length are written, so the whole message must stay below 65536
// bytes.
Bytes Msg(uint16_t type, const Bytes& body, uint8_t version = 1) {
    size_t size = body.size() + 10;
    return Cat({{static_cast<uint8_t>(version << 2 | type >> 8), static_cast<uint8_t>(type), 0, 0,
                 static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 9},
                body});
}

// Works on its own copy, so the message passed in stays usable. It replaces only the lowest of the
// four length bytes, which is enough for the short messages used here.
Bytes WithLength(Bytes bytes, uint8_t length) {
    bytes[5] = length;
    return bytes;
}

// These pieces are built at start-up from top to bottom, each from those above it, so their order
// matters. They are well formed by themselves; a malformed case swaps one of them for a broken one
// and keeps the rest, so that just one thing is wrong.
const Bytes kStart = Tlv(P::ROSpecStartTrigger, {1});
const Bytes kStop = Tlv(P::ROSpecStopTrigger, {0, 0, 0, 0, 0});
const Bytes kBoundary = Tlv(P::ROBoundarySpec, Cat({kStart, kStop}));
const Bytes kAi = Tlv(P::AISpec, Cat({{0, 1, 0, 1},
                                      Tlv(P::AISpecStopTrigger, {0, 0, 0, 0, 0}),
                                      Tlv(P::InventoryParameterSpec, {0, 1, 1})}));
const Bytes kRoHead = {0, 0, 0, 5, 0, 0};  // ROSpecID 5, priority 0, Disabled
// Wraps the given parameters in a ROSpec with a fixed head, which is why the paths expected of
// faults inside it begin with P::ROSpec. The message itself is not part of a path.
Bytes AddRoSpec(const Bytes& inside) {
    return Msg(M::ADD_ROSPEC, Tlv(P::ROSpec, Cat({kRoHead, inside})));
}
const Bytes kReportSpec =
    Tlv(P::ROReportSpec, Cat({{1, 0, 0}, Tlv(P::TagReportContentSelector, {0, 0})}));
const Bytes kKeepalive = Tlv(P::KeepaliveSpec, {1, 0, 0, 3, 0xE8});

// Nested ParameterErrors, depth of them.
Bytes NestedErrors(int depth) {
    // Starts with the innermost error and wraps it depth - 1 times. Each level adds 8 bytes, a
    // header and two 16-bit fields, so a depth of 3 makes 24 bytes.
    Bytes inner = Tlv(P::ParameterError, {0, 1, 0, 0});
    for (int i = 1; i < depth; ++i) inner = Tlv(P::ParameterError, Cat({{0, 1, 0, 0}, inner}));
    return inner;
}

TEST(LlrpCodec, MalformedMessagesNameWhatIsWrong) {
    using Path = std::vector<uint16_t>;
    struct Case {
        const char* name;
        Bytes bytes;
        Status status;
        // The holders from the outermost to the one where the fault lies, empty when it lies
        // directly in the message.
        Path path;
        // The parameter at fault within the last holder of the path, or the one missing from it.
        // It stays 0 when the fault is in a field or in trailing bytes.
        uint16_t offender = 0;
        // Position among the fields that carry a value, from 0, or -1 when no field is at fault.
        // In the bit string case the mask is the third value, so index 2: it claims 64 bits, 8
        // bytes, where one byte is left.
        int field = -1;
        Status fieldStatus = A_Invalid;
    };
    // A parameter whose first byte has the top bit set is a TV, with its type in the other seven
    // bits: 0xFF is type 127, and 0x8D is type 13, EPC_96, which needs 12 bytes where its case has
    // 2. TV parameters carry no length, so an unknown one cannot be skipped.
    const Case cases[] = {
        {"shorter than a header", {0x04, 0x3E, 0, 0, 0}, M_ParameterError, {}},
        {"header longer than the message",
         WithLength(Msg(M::KEEPALIVE, {}), 20),
         M_ParameterError,
         {}},
        {"version 2", Msg(M::KEEPALIVE, {}, 2), M_UnsupportedVersion, {}},
        {"unknown message", Msg(500, {}), M_UnsupportedMessage, {}},
        {"parameter past the message",
         Msg(M::ADD_ROSPEC, Tlv(P::ROSpec, Cat({kRoHead, kBoundary, kAi}), 200)),
         M_ParameterError,
         {},
         P::ROSpec},
        {"nested length past its holder",
         AddRoSpec(Cat({Tlv(P::ROBoundarySpec, Cat({kStart, kStop}), 60), kAi})),
         M_ParameterError,
         {P::ROSpec},
         P::ROBoundarySpec},
        {"nested length shorter than its fields",
         AddRoSpec(
             Cat({Tlv(P::ROBoundarySpec, Cat({Tlv(P::ROSpecStartTrigger, {}), kStop})), kAi})),
         M_FieldError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStartTrigger},
         0,
         0},
        {"length below a header",
         AddRoSpec(Cat({Tlv(P::ROBoundarySpec, {}, 2), kAi})),
         M_ParameterError,
         {P::ROSpec},
         P::ROBoundarySpec},
        {"unknown TLV parameter", Msg(M::KEEPALIVE, Tlv(900, {})), M_UnknownParameter, {}, 900},
        {"TV type as TLV",
         Msg(M::GET_REPORT, Tlv(P::AntennaID, {0, 1})),
         M_UnknownParameter,
         {},
         P::AntennaID},
        {"unknown TV parameter", Msg(M::KEEPALIVE, {0xFF, 0, 0}), M_UnknownParameter, {}, 127},
        {"TV parameter cut short",
         Msg(M::RO_ACCESS_REPORT, Tlv(P::TagReportData, {0x8D, 1, 2})),
         M_ParameterError,
         {P::TagReportData},
         P::EPC_96},
        {"trailing bytes", Msg(M::KEEPALIVE, {0, 0}), M_ParameterError, {}},
        {"trailing bytes in a parameter",
         AddRoSpec(Cat(
             {Tlv(P::ROBoundarySpec, Cat({Tlv(P::ROSpecStartTrigger, {1, 0, 0}), kStop})), kAi})),
         M_ParameterError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStartTrigger}},
        {"field cut short", Msg(M::DELETE_ROSPEC, {0, 0}), M_FieldError, {}, 0, 0},
        {"enumeration out of range",
         AddRoSpec(
             Cat({Tlv(P::ROBoundarySpec, Cat({Tlv(P::ROSpecStartTrigger, {9}), kStop})), kAi})),
         M_FieldError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStartTrigger},
         0,
         0,
         A_OutOfRange},
        {"bit string past the end",
         Msg(M::SET_READER_CONFIG,
             Cat({{0},
                  Tlv(P::AntennaConfiguration,
                      Cat({{0, 1},
                           Tlv(P::C1G2InventoryCommand,
                               Cat({{0},
                                    Tlv(P::C1G2Filter,
                                        Cat({{0},
                                             Tlv(P::C1G2TagInventoryMask,
                                                 {0x40, 0, 32, 0, 64, 0xAA})}))}))}))})),
         M_FieldError,
         {P::AntennaConfiguration, P::C1G2InventoryCommand, P::C1G2Filter, P::C1G2TagInventoryMask},
         0,
         2},
        {"missing parameter", AddRoSpec(kAi), M_MissingParameter, {P::ROSpec}, P::ROBoundarySpec},
        {"missing at the end", AddRoSpec(kBoundary), M_MissingParameter, {P::ROSpec}, P::AISpec},
        {"missing in the message", Msg(M::ADD_ROSPEC, {}), M_MissingParameter, {}, P::ROSpec},
        {"duplicate",
         Msg(M::SET_READER_CONFIG, Cat({{0}, kReportSpec, kReportSpec})),
         M_DuplicateParameter,
         {},
         P::ROReportSpec},
        {"out of order",
         Msg(M::SET_READER_CONFIG, Cat({{0}, kKeepalive, kReportSpec})),
         M_UnexpectedParameter,
         {},
         P::ROReportSpec},
        {"not allowed here",
         Msg(M::SET_READER_CONFIG, Cat({{0}, {0x88, 0, 1}})),
         M_UnexpectedParameter,
         {},
         P::TagSeenCount},
        {"nested too deep",
         Msg(M::ERROR_MESSAGE,
             Tlv(P::LLRPStatus, Cat({{0, 0, 0, 0}, NestedErrors(kMaxDepth + 2)}))),
         M_ParameterError,
         {},
         P::ParameterError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded decoded = Decode(c.bytes);
        ASSERT_TRUE(decoded.fault);
        const Fault& fault = *decoded.fault;
        EXPECT_EQ(fault.status, c.status) << fault.text;
        // Only the "nested too deep" row has an empty path together with this offender. Its path
        // says nothing of the expected one and is not compared.
        if (c.path.empty() && c.offender == P::ParameterError) {
            // The fault is deep in the chain; only its kind is checked.
            EXPECT_GE(fault.path.size(), size_t{kMaxDepth});
        } else {
            EXPECT_EQ(fault.path, c.path) << fault.text;
            EXPECT_EQ(fault.offender, c.offender) << fault.text;
        }
        EXPECT_EQ(fault.field, c.field) << fault.text;
        // Rows that name no field keep the default fieldStatus, which means nothing there.
        if (c.field >= 0) {
            EXPECT_EQ(fault.fieldStatus, c.fieldStatus);
        }
        EXPECT_FALSE(fault.text.empty());
        // The header is read whatever the body holds.
        if (c.bytes.size() >= kHeaderSize) {
            // Msg writes id 9 in every case; the one case shorter than a header has no id to read.
            EXPECT_EQ(decoded.message.id, 9u);
        }
    }
    // What the cases are built from decodes as it is.
    EXPECT_FALSE(Decode(AddRoSpec(Cat({kBoundary, kAi}))).fault);
    // The same two parameters the other way round make the "out of order" case, so this shows that
    // it is their order that is refused there.
    EXPECT_FALSE(Decode(Msg(M::SET_READER_CONFIG, Cat({{0}, kReportSpec, kKeepalive}))).fault);
    // This depth passes and kMaxDepth + 2 above is refused; the depths between them are not
    // tested.
    EXPECT_FALSE(Decode(Msg(M::ERROR_MESSAGE,
                            Tlv(P::LLRPStatus, Cat({{0, 0, 0, 0}, NestedErrors(kMaxDepth - 1)}))))
                     .fault);
}

// A fault deep in a message becomes the chain of ParameterErrors down to
// the field at fault; it encodes as a status that decodes back.
TEST(LlrpCodec, FaultsBecomeTheStatusOfTheAnswer) {
    Bytes bytes = AddRoSpec(
        Cat({Tlv(P::ROBoundarySpec, Cat({Tlv(P::ROSpecStartTrigger, {9}), kStop})), kAi}));
    Decoded decoded = Decode(bytes);
    ASSERT_TRUE(decoded.fault);
    Node status = StatusOf(*decoded.fault);
    // The expected chain is built from the inside out. Only the parameter that holds the bad field
    // gets P_FieldError. Its holders get P_ParameterError, and the status as a whole becomes
    // M_ParameterError although the fault's own status is M_FieldError, because the fault lies
    // below the message.
    Node field(P::FieldError, {0u, uint64_t{A_OutOfRange}});
    Node trigger(P::ParameterError, {uint64_t{P::ROSpecStartTrigger}, uint64_t{P_FieldError}},
                 {field});
    Node boundary(P::ParameterError, {uint64_t{P::ROBoundarySpec}, uint64_t{P_ParameterError}},
                  {trigger});
    Node rospec(P::ParameterError, {uint64_t{P::ROSpec}, uint64_t{P_ParameterError}}, {boundary});
    EXPECT_EQ(status,
              Node(P::LLRPStatus, {uint64_t{M_ParameterError}, decoded.fault->text}, {rospec}));
    EXPECT_NE(decoded.fault->text.find("ROSpecStartTriggerType"), std::string::npos);

    // Makes a fault without decoding anything, so StatusOf can be tried on shapes chosen by hand.
    // It leaves fieldStatus at its default, which the second case expects to come out as
    // A_Invalid.
    auto fault = [](Status status, std::vector<uint16_t> path, uint16_t offender, int field,
                    std::string text) {
        Fault f;
        f.status = status;
        f.path = std::move(path);
        f.offender = offender;
        f.field = field;
        f.text = std::move(text);
        return f;
    };
    struct Case {
        Fault fault;
        Node status;
    };
    // With an empty path the status keeps the fault's own code, and a field or an offender becomes
    // its direct child. With a path, as in the last case, the outer levels say ParameterError and
    // the specific code moves to the innermost one.
    const Case cases[] = {
        {fault(M_UnsupportedVersion, {}, 0, -1, "v"),
         Node(P::LLRPStatus, {uint64_t{M_UnsupportedVersion}, "v"})},
        {fault(M_FieldError, {}, 0, 2, "f"),
         Node(P::LLRPStatus, {uint64_t{M_FieldError}, "f"},
              {Node(P::FieldError, {2u, uint64_t{A_Invalid}})})},
        {fault(M_MissingParameter, {}, P::ROSpec, -1, "m"),
         Node(P::LLRPStatus, {uint64_t{M_MissingParameter}, "m"},
              {Node(P::ParameterError, {uint64_t{P::ROSpec}, uint64_t{P_MissingParameter}})})},
        {fault(M_UnsupportedParameter, {P::ROSpec}, P::Custom, -1, "u"),
         Node(P::LLRPStatus, {uint64_t{M_ParameterError}, "u"},
              {Node(P::ParameterError, {uint64_t{P::ROSpec}, uint64_t{P_ParameterError}},
                    {Node(P::ParameterError,
                          {uint64_t{P::Custom}, uint64_t{P_UnsupportedParameter}})})})},
    };
    for (const Case& c : cases) {
        Node got = StatusOf(c.fault);
        EXPECT_EQ(got, c.status) << c.fault.text;
        // Decode takes whole messages, so the status travels inside an ERROR_MESSAGE.
        Message answer{.id = 4, .body = Node(M::ERROR_MESSAGE, {}, {got})};
        Decoded back = Decode(Encode(answer));
        ASSERT_FALSE(back.fault) << back.fault->text;
        EXPECT_EQ(back.message, answer);
    }
}

// The stream cut at every byte gives the same messages as whole; a message
// over the cap is skipped and the next one is read; a length below the
// header's ends the stream.
TEST(LlrpCodec, FramesAStreamIncrementally) {
    Bytes first = Msg(M::KEEPALIVE, {});
    Bytes second = AddRoSpec(Cat({kBoundary, kAi}));
    Bytes big = Msg(M::CUSTOM_MESSAGE, Bytes(300, 0x5A));
    Bytes stream = Cat({first, big, second});
    // The steps run from one byte at a time up to the whole stream of 10 + 310 + 62 = 382 bytes in
    // one piece, so every header and body gets cut somewhere.
    for (size_t step = 1; step <= stream.size(); ++step) {
        SCOPED_TRACE(step);
        // The cap of 100 bytes lets the first and the last message through and not the middle one.
        FrameReader reader(100);
        std::vector<FrameReader::Next> got;
        for (size_t at = 0; at < stream.size(); at += step) {
            reader.Feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
            // One Feed can complete several messages; at the largest step it completes all three.
            // Taking only one after each would leave the others unread.
            for (auto next = reader.Take(); next.kind != FrameReader::Kind::NeedMore;
                 next = reader.Take())
                got.push_back(next);
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].kind, FrameReader::Kind::Message);
        EXPECT_EQ(got[0].frame, first);
        EXPECT_EQ(got[1].kind, FrameReader::Kind::Oversized);
        EXPECT_EQ(got[1].header.type, M::CUSTOM_MESSAGE);
        // A skipped message still reports its header, so a caller can tell its type and full
        // length without its body ever being kept.
        EXPECT_EQ(got[1].header.length, big.size());
        EXPECT_EQ(got[2].kind, FrameReader::Kind::Message);
        EXPECT_EQ(got[2].frame, second);
        EXPECT_LE(reader.Held(), 100u);
    }
    FrameReader reader(100);
    // The length of 9 is below the ten bytes of a header, so there is no telling where the next
    // message begins, even though a good one follows in the same piece.
    reader.Feed(Cat({WithLength(first, 9), first}));
    EXPECT_EQ(reader.Take().kind, FrameReader::Kind::Broken);
    reader.Feed(first);
    // A broken reader stays broken: a whole valid message fed afterwards yields nothing. Reading
    // on takes a new reader.
    EXPECT_EQ(reader.Take().kind, FrameReader::Kind::NeedMore);
}

}  // namespace
}  // namespace llrpd::codec
