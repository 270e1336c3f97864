#include "link/exchange.h"

#include "link/failure.h"
#include "link/link_state.h"
#include "link/serial.h"

namespace uhf::link {

Answer ParseAnswer(const std::uint8_t* frame, const FrameHead& head, std::uint8_t requestCode) {
    Answer a;
    a.received = true;
    a.requestCode = requestCode;
    a.frame_ = frame;
    a.shift = head.twoByteField ? 1 : 0;
    a.lengthValue = head.lengthValue;
    const std::uint32_t codeAt = 2u + a.shift;
    // The end byte stands at L + 1; nothing at or past it belongs to the
    // frame's content.
    const std::uint32_t endAt = a.lengthValue + 1;
    if (codeAt >= endAt) return a;
    const std::uint8_t code = frame[codeAt];
    // The receiver looks for the code at position 2 unless the length value
    // exceeds 127, so a two-byte length field with a smaller value reaches
    // here with its CRC unchecked. A CRC-form answer is only ever taken
    // with a CRC that matches.
    if ((code & kCrcFlag) && !head.crcChecked && !FrameCrcMatches(frame, a.lengthValue)) {
        Fail(Failure::BadFrame);
        return Answer{};
    }
    a.code = code;
    const std::uint32_t payloadEnd = (a.code & kCrcFlag) ? endAt - 2 : endAt;
    const std::uint32_t statusAt = codeAt + 1;
    if (statusAt >= payloadEnd) return a;
    a.hasStatus = true;
    a.status = frame[statusAt];
    a.data = std::span<const std::uint8_t>(frame + statusAt + 1, payloadEnd - statusAt - 1);
    return a;
}

bool Answer::Accepts(bool codeMatches, bool statusAccepted) const {
    if (!received || !hasStatus || !codeMatches) {
        Fail(Failure::Unexpected);
        return false;
    }
    if (!statusAccepted) {
        Fail(Failure::Status);
        return false;
    }
    return true;
}

namespace {

constexpr bool StatusPasses(Rule rule, std::uint8_t status) {
    switch (rule) {
        case Rule::HighBit:
            return (status & 0x80) == 0;
        case Rule::Zero:
            return status == 0x00;
        case Rule::One:
            break;
    }
    // Rule::One.
    return status == 0x01;
}

}  // namespace

bool Answer::Passes(Rule rule) const {
    return Accepts(code == requestCode, StatusPasses(rule, status));
}

TagVerdict Answer::JudgeTagError() const {
    if (!Accepts(code == requestCode, (status & 0x80) == 0)) {
        // A tag error names its error code in the first data byte; an answer
        // cut off before it reports none, and is a tag error still.
        if (Echoes() && (status & 0x81) == 0x81) {
            Fail(Failure::Tag);
            return {false, true, Has(1) ? data[0] : kNoErrorCode};
        }
        return {false, false, kNoErrorCode};
    }
    return {true, false, kNoErrorCode};
}

bool Answer::Carries(std::size_t count) const {
    if (Has(count)) return true;
    Fail(Failure::Unexpected);
    return false;
}

std::size_t Answer::PcEpcAt(std::size_t at) const {
    const std::size_t m = link::PcEpcAt(data, at);
    if (m == 0) Fail(Failure::Unexpected);
    return m;
}

bool Exchange::Run(std::uint8_t code, std::span<const std::uint8_t> payload) {
    return Send(code, payload, true) && Take(request_[2]);
}

bool Exchange::RunKeepingReceived(std::uint8_t code) {
    return Send(code, {}, false) && Take(request_[2]);
}

bool Exchange::ReceiveNext() {
    Succeed();
    answer_ = Answer{};
    return Take(request_[2]);
}

bool Exchange::Send(std::uint8_t code, std::span<const std::uint8_t> payload, bool purgeReceived) {
    Succeed();
    answer_ = Answer{};
    const std::uint32_t length = BuildRequest(request_, code, payload, CurrentLink().crcMode != 0);
    if (length == 0) {
        Fail(Failure::Refused);
        return false;
    }
    return TransmitFrame(request_.data(), length, purgeReceived);
}

bool Exchange::Receive() {
    Succeed();
    answer_ = Answer{};
    return Take(0);
}

bool Exchange::Take(std::uint8_t requestCode) {
    FrameHead head;
    if (!ReceiveFrame(response_.data(), kReceiveDeadlineMs, kAnswerReach, &head)) return false;
    answer_ = ParseAnswer(response_.data(), head, requestCode);
    return answer_.received;
}

}  // namespace uhf::link
