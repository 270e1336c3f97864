// The command exchange every operation runs, and the rules by which it
// judges an answer. An operation reads as its payload, its rule and what it
// copies out:
//
//     link::Exchange x;
//     if (!x.Run(kGetPower)) return 0;
//     const link::Answer& a = x.answer();
//     if (!a.Passes(link::Rule::HighBit) || !a.Carries(1)) return 0;
//     *power = a.data[0];
//
// There is exactly one attempt. Each Exchange owns the two 2048-byte frame
// buffers of its operation and keeps nothing after the operation returns.
//
// Why a call failed is recorded where it is found (failure.h): Run and
// Receive start the call afresh, the transmitter and the receiver record
// what went wrong on the line, and the judgements below (Accepts, Passes,
// JudgeTagError, Carries) record why they refuse an answer. An operation
// that returns 0 after one of them has nothing to add.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "link/frame.h"
#include "link/serial.h"
#include "uhf.h"

namespace uhf::link {

inline constexpr std::uint32_t kReceiveDeadlineMs = 500;
inline constexpr std::uint8_t kNoErrorCode = UHF_TAG_ERROR_NONE;
// The farthest an operation reads into the response buffer: a byte up to
// 255 positions after a status byte at position 4 (the two-byte length
// field). The exchange clears this much before each reception, so that
// whatever lies there beyond the frame reads as 0; the rest of the buffer
// is never read.
inline constexpr std::uint32_t kAnswerReach = 4 + 255 + 1;

enum class Rule : std::uint8_t {
    HighBit,  // echoed code equal, status bit 7 clear
    Zero,     // echoed code equal, status 0x00
    One,      // echoed code equal, status 0x01
};

// The verdict of the tag-error rule.
struct TagVerdict {
    bool success;            // echoed code equal, status bit 7 clear
    bool tagError;           // echoed code equal, status bits 7 and 0 set
    std::uint8_t errorCode;  // the module's error code on a tag error, else 0xFF
};

// One received frame, taken apart by the head the receiver decoded. Fields
// lie one byte later when the length field has two bytes. `data` spans the
// bytes between the status byte and the CRC (CRC form) or the end byte: only
// bytes of the received frame, never of the buffer beyond it. Operations
// read the frame through these fields and accessors only.
class Answer {
  public:
    bool received = false;         // a whole, valid frame arrived (CRC checked in CRC form)
    std::uint8_t requestCode = 0;  // the code byte sent, CRC flag included (0: none sent)
    std::uint32_t lengthValue = 0;
    std::uint8_t shift = 0;  // 1 with the two-byte length field
    bool hasStatus = false;
    std::uint8_t code = 0;
    std::uint8_t status = 0;
    std::span<const std::uint8_t> data;

    // The echoed code equals the request's code byte, CRC flag included.
    bool Echoes() const { return received && hasStatus && code == requestCode; }
    // True when the answer has a status byte and passes both tests; else
    // records why not: an unexpected frame (no status byte, or
    // `codeMatches` false), or a status that refused the command.
    bool Accepts(bool codeMatches, bool statusAccepted) const;
    // Accepts with the echo test and the rule's status test.
    bool Passes(Rule rule) const;
    // The tag-error rule; records the failure (an unexpected frame, the
    // module's status, the tag's error) when it is not a success.
    TagVerdict JudgeTagError() const;
    // The answer carries at least `count` data bytes.
    bool Has(std::size_t count) const { return data.size() >= count; }
    // The same, recording an unexpected frame when it does not.
    bool Carries(std::size_t count) const;
    // The length of the PC+EPC block at data byte `at` (PcEpcAt of
    // frame.h); 0, recording an unexpected frame, when it reaches past the
    // answer's data.
    std::size_t PcEpcAt(std::size_t at) const;
    // Frame byte 1: the (first) length byte as it came.
    std::uint8_t LengthByte() const { return frame_[1]; }
    // The byte `offset` positions after the status byte, inside the frame
    // or past it, where the exchange's buffer reads as 0 (kAnswerReach).
    std::uint8_t AfterStatus(std::uint8_t offset) const { return frame_[3u + shift + offset]; }

  private:
    friend Answer ParseAnswer(const std::uint8_t*, const FrameHead&, std::uint8_t);
    const std::uint8_t* frame_ = nullptr;
};

// Takes apart a frame that ReceiveFrame accepted with `head`. A CRC-form
// frame whose CRC the receiver did not check (a two-byte length field with a
// length value of 127 or less) has it checked here; on a mismatch the answer
// comes back with `received` false.
Answer ParseAnswer(const std::uint8_t* frame, const FrameHead& head, std::uint8_t requestCode);

class Exchange {
  public:
    // Builds the request of `code` (CRC form while the CRC mode flag is on)
    // with `payload`, transmits it and receives one answer. True when a
    // valid answer arrived; judge it with answer(). False, with the reason
    // recorded, when the request could not be built (too long: refused),
    // sent, or answered within the deadline.
    bool Run(std::uint8_t code, std::span<const std::uint8_t> payload = {});
    bool Run(std::uint8_t code, std::initializer_list<std::uint8_t> payload) {
        return Run(code, std::span<const std::uint8_t>(payload.begin(), payload.size()));
    }
    // Receives one frame without sending anything (receive-only operations).
    // Starts the call afresh like Run.
    bool Receive();
    // Like Run, but what the port has received already stays (Run purges
    // it): frames that came ahead of the request are the first answers.
    bool RunKeepingReceived(std::uint8_t code);
    // Receives the next frame as another answer to the request last sent.
    bool ReceiveNext();

    const Answer& answer() const { return answer_; }

  private:
    // Receives one answer to a request of `requestCode` (0: none sent).
    bool Take(std::uint8_t requestCode);
    bool Send(std::uint8_t code, std::span<const std::uint8_t> payload, bool purgeReceived);

    FrameBuffer request_;
    FrameBuffer response_;
    Answer answer_;
};

}  // namespace uhf::link
