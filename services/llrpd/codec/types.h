// The vocabulary of the LLRP 1.0.1 binary encoding: the type numbers of its
// messages and parameters, the kinds of field they hold, and the shape of
// the descriptors (codec/table.h) that one encoder and one decoder walk.
#pragma once

#include <array>
#include <cstdint>

namespace llrpd::codec {

// Message and parameter type numbers. A parameter numbered below 128 is
// encoded TV (a one-byte header, fixed length); the others TLV.
namespace M {
enum Type : uint16_t {
    GET_READER_CAPABILITIES = 1,
    GET_READER_CONFIG = 2,
    SET_READER_CONFIG = 3,
    CLOSE_CONNECTION_RESPONSE = 4,
    GET_READER_CAPABILITIES_RESPONSE = 11,
    GET_READER_CONFIG_RESPONSE = 12,
    SET_READER_CONFIG_RESPONSE = 13,
    CLOSE_CONNECTION = 14,
    ADD_ROSPEC = 20,
    DELETE_ROSPEC = 21,
    START_ROSPEC = 22,
    STOP_ROSPEC = 23,
    ENABLE_ROSPEC = 24,
    DISABLE_ROSPEC = 25,
    GET_ROSPECS = 26,
    ADD_ROSPEC_RESPONSE = 30,
    DELETE_ROSPEC_RESPONSE = 31,
    START_ROSPEC_RESPONSE = 32,
    STOP_ROSPEC_RESPONSE = 33,
    ENABLE_ROSPEC_RESPONSE = 34,
    DISABLE_ROSPEC_RESPONSE = 35,
    GET_ROSPECS_RESPONSE = 36,
    ADD_ACCESSSPEC = 40,
    DELETE_ACCESSSPEC = 41,
    ENABLE_ACCESSSPEC = 42,
    DISABLE_ACCESSSPEC = 43,
    GET_ACCESSSPECS = 44,
    ADD_ACCESSSPEC_RESPONSE = 50,
    DELETE_ACCESSSPEC_RESPONSE = 51,
    ENABLE_ACCESSSPEC_RESPONSE = 52,
    DISABLE_ACCESSSPEC_RESPONSE = 53,
    GET_ACCESSSPECS_RESPONSE = 54,
    GET_REPORT = 60,
    RO_ACCESS_REPORT = 61,
    KEEPALIVE = 62,
    READER_EVENT_NOTIFICATION = 63,
    ENABLE_EVENTS_AND_REPORTS = 64,
    KEEPALIVE_ACK = 72,
    ERROR_MESSAGE = 100,
    CUSTOM_MESSAGE = 1023,
};
}  // namespace M

namespace P {
enum Type : uint16_t {
    AntennaID = 1,
    FirstSeenTimestampUTC = 2,
    FirstSeenTimestampUptime = 3,
    LastSeenTimestampUTC = 4,
    LastSeenTimestampUptime = 5,
    PeakRSSI = 6,
    ChannelIndex = 7,
    TagSeenCount = 8,
    ROSpecID = 9,
    InventoryParameterSpecID = 10,
    C1G2_CRC = 11,
    C1G2_PC = 12,
    EPC_96 = 13,
    SpecIndex = 14,
    AccessSpecID = 16,
    OpSpecID = 17,
    C1G2SingulationDetails = 18,
    UTCTimestamp = 128,
    Uptime = 129,
    GeneralDeviceCapabilities = 137,
    ReceiveSensitivityTableEntry = 139,
    PerAntennaAirProtocol = 140,
    GPIOCapabilities = 141,
    LLRPCapabilities = 142,
    RegulatoryCapabilities = 143,
    UHFBandCapabilities = 144,
    TransmitPowerLevelTableEntry = 145,
    FrequencyInformation = 146,
    FrequencyHopTable = 147,
    FixedFrequencyTable = 148,
    PerAntennaReceiveSensitivityRange = 149,
    ROSpec = 177,
    ROBoundarySpec = 178,
    ROSpecStartTrigger = 179,
    PeriodicTriggerValue = 180,
    GPITriggerValue = 181,
    ROSpecStopTrigger = 182,
    AISpec = 183,
    AISpecStopTrigger = 184,
    TagObservationTrigger = 185,
    InventoryParameterSpec = 186,
    RFSurveySpec = 187,
    RFSurveySpecStopTrigger = 188,
    AccessSpec = 207,
    AccessSpecStopTrigger = 208,
    AccessCommand = 209,
    LLRPConfigurationStateValue = 217,
    Identification = 218,
    GPOWriteData = 219,
    KeepaliveSpec = 220,
    AntennaProperties = 221,
    AntennaConfiguration = 222,
    RFReceiver = 223,
    RFTransmitter = 224,
    GPIPortCurrentState = 225,
    EventsAndReports = 226,
    ROReportSpec = 237,
    TagReportContentSelector = 238,
    AccessReportSpec = 239,
    TagReportData = 240,
    EPCData = 241,
    RFSurveyReportData = 242,
    FrequencyRSSILevelEntry = 243,
    ReaderEventNotificationSpec = 244,
    EventNotificationState = 245,
    ReaderEventNotificationData = 246,
    HoppingEvent = 247,
    GPIEvent = 248,
    ROSpecEvent = 249,
    ReportBufferLevelWarningEvent = 250,
    ReportBufferOverflowErrorEvent = 251,
    ReaderExceptionEvent = 252,
    RFSurveyEvent = 253,
    AISpecEvent = 254,
    AntennaEvent = 255,
    ConnectionAttemptEvent = 256,
    ConnectionCloseEvent = 257,
    LLRPStatus = 287,
    FieldError = 288,
    ParameterError = 289,
    C1G2LLRPCapabilities = 327,
    C1G2UHFRFModeTable = 328,
    C1G2UHFRFModeTableEntry = 329,
    C1G2InventoryCommand = 330,
    C1G2Filter = 331,
    C1G2TagInventoryMask = 332,
    C1G2TagInventoryStateAwareFilterAction = 333,
    C1G2TagInventoryStateUnawareFilterAction = 334,
    C1G2RFControl = 335,
    C1G2SingulationControl = 336,
    C1G2TagInventoryStateAwareSingulationAction = 337,
    C1G2TagSpec = 338,
    C1G2TargetTag = 339,
    C1G2Read = 341,
    C1G2Write = 342,
    C1G2Kill = 343,
    C1G2Lock = 344,
    C1G2LockPayload = 345,
    C1G2BlockErase = 346,
    C1G2BlockWrite = 347,
    C1G2EPCMemorySelector = 348,
    C1G2ReadOpSpecResult = 349,
    C1G2WriteOpSpecResult = 350,
    C1G2KillOpSpecResult = 351,
    C1G2LockOpSpecResult = 352,
    C1G2BlockEraseOpSpecResult = 353,
    C1G2BlockWriteOpSpecResult = 354,
    Custom = 1023,
};
}  // namespace P
// How a field is laid out on the wire. Bit fields (U1, U2, Reserved) are
// packed from the most significant bit; every other kind starts on a byte.
enum class Kind : uint8_t {
    End,       // ends a descriptor's field list
    U1,        // one bit
    U2,        // two bits
    Reserved,  // bits the encoder writes as zero and the decoder skips
    U8,
    S8,
    U16,
    S16,
    U32,
    U64,
    U96,         // twelve bytes, kept as bytes
    U1V,         // a bit count, then the bits in whole bytes
    U8V,         // an item count, then one byte per item
    U16V,        // an item count, then two bytes per item
    U32V,        // an item count, then four bytes per item
    Utf8V,       // a byte count, then UTF-8 text
    BytesToEnd,  // whatever is left of the message or parameter
};

struct FieldDesc {
    const char* name = nullptr;
    Kind kind = Kind::End;
    uint8_t bits = 0;  // Reserved: how many bits
    int32_t max = -1;  // an enumerated field: its largest value (-1: not checked)
};

// One place in a parameter list: one or more alternative types (more than
// one where the definition has a choice), how many at least, and whether
// more than one may follow each other.
struct SubDesc {
    std::array<uint16_t, 7> types{};  // 0 ends the alternatives
    uint8_t min = 0;
    bool many = false;
};

// A message or a parameter: its fields, then its parameters in the order
// they must come. A message names the type of its response.
struct Desc {
    uint16_t type = 0;
    const char* name = nullptr;
    std::array<FieldDesc, 13> fields{};
    std::array<SubDesc, 16> subs{};
    uint16_t response = 0;
};

constexpr FieldDesc F(const char* name, Kind kind) {
    return {.name = name, .kind = kind};
}
// An enumerated field whose defined values run from 0 to max.
constexpr FieldDesc E(const char* name, Kind kind, int32_t max) {
    return {.name = name, .kind = kind, .max = max};
}
constexpr FieldDesc R(uint8_t bits) {
    return {.kind = Kind::Reserved, .bits = bits};
}

template <typename... T>
constexpr SubDesc Sub(uint8_t min, bool many, T... types) {
    return {.types = {static_cast<uint16_t>(types)...}, .min = min, .many = many};
}
template <typename... T>
constexpr SubDesc One(T... types) {
    return Sub(1, false, types...);
}
template <typename... T>
constexpr SubDesc Optional(T... types) {
    return Sub(0, false, types...);
}
template <typename... T>
constexpr SubDesc Any(T... types) {
    return Sub(0, true, types...);
}
template <typename... T>
constexpr SubDesc Many(T... types) {
    return Sub(1, true, types...);
}

}  // namespace llrpd::codec
