// Frequency settings: one seven-byte record, read into six out-parameters,
// written field by field or as one of four preset plans. The library moves
// the bytes and leaves their meaning to the module.
#include <array>

#include "link/exchange.h"
#include "link/failure.h"
#include "uhf.h"

namespace uhf::settings {
namespace {

constexpr std::uint8_t kGetFrequency = 0x05;
constexpr std::uint8_t kSetFrequency = 0x06;
constexpr std::size_t kRecordSize = UHF_FREQUENCY_RECORD_SIZE;

static_assert(sizeof(FrequencyRecord) == kRecordSize);

// The preset plans; byte 0 of each is its own plan number.
constexpr std::array<FrequencyRecord, UHF_FREQUENCY_PRESET_COUNT> kPresetPlans{{
    {0x00, 0x01, {0x69, 0x05}, 0x10, 0x02, 0x00},
    {0x01, 0x01, {0x73, 0x05}, 0x10, 0x02, 0x00},
    {0x02, 0x00, {0x6C, 0x21}, 0x0C, 0x04, 0x00},
    {0x03, 0x01, {0x72, 0x60}, 0x01, 0x00, 0x00},
}};

// The record in wire order; the pair of bytes 2 and 3 stays as it is.
constexpr std::array<std::uint8_t, kRecordSize> WireOrder(const FrequencyRecord& r) {
    return {r.plan, r.field1, r.field2[0], r.field2[1], r.field4, r.field5, r.field6};
}

bool SendRecord(const FrequencyRecord& record) {
    const std::array<std::uint8_t, kRecordSize> payload = WireOrder(record);
    link::Exchange x;
    if (!x.Run(kSetFrequency, payload)) return false;
    return x.answer().Passes(link::Rule::HighBit);
}

}  // namespace
}  // namespace uhf::settings

using namespace uhf;
using namespace uhf::settings;

extern "C" {

UHF_API uint8_t UHFGetFrequency(uint8_t* plan, uint8_t* field1, uint8_t* field2, uint8_t* field4,
                                uint8_t* field5, uint8_t* field6) {
    link::Exchange x;
    if (!x.Run(kGetFrequency)) return 0;
    const link::Answer& a = x.answer();
    if (!a.Passes(link::Rule::HighBit) || !a.Carries(kRecordSize)) return 0;
    *plan = a.data[0];
    *field1 = a.data[1];
    field2[0] = a.data[2];
    field2[1] = a.data[3];
    *field4 = a.data[4];
    *field5 = a.data[5];
    *field6 = a.data[6];
    return 1;
}

UHF_API uint8_t UHFSetFrequency(uint8_t plan, uint8_t field1, const uint8_t* field2, uint8_t field4,
                                uint8_t field5, uint8_t field6) {
    return SendRecord({plan, field1, {field2[0], field2[1]}, field4, field5, field6}) ? 1 : 0;
}

UHF_API uint8_t UHFSetFrequency_EX(uint8_t plan) {
    // No record exists for other plan numbers, so nothing is sent for them.
    if (plan >= kPresetPlans.size()) {
        link::Fail(link::Failure::Refused);
        return 0;
    }
    return SendRecord(kPresetPlans[plan]) ? 1 : 0;
}

}  // extern "C"
