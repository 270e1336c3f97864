#include "link/serial.h"

#include <cstring>
#include <span>

#include "link/failure.h"
#include "link/frame.h"
#include "link/link_state.h"
#include "platform/platform.h"

namespace uhf::link {
namespace {

namespace os = uhf::platform;

constexpr std::uint32_t kQueueSize = 1024;
constexpr std::uint32_t kMinFrameLength = 3;

enum class TxState : std::uint8_t { Body, Escaped, End };
enum class RxState : std::uint8_t { Hunt, Body, Escaped, End };
enum class Step : std::uint8_t { Continue, Complete, Fail };

// Records why a write failed: there is no port, or the device's own error.
bool TransmitFailed() {
    if (CurrentLink().port == os::kNoHandle)
        Fail(Failure::NotConnected);
    else
        FailDevice();
    return false;
}

// Records why reception ran out of time: there is no port, the reads kept
// failing, or no whole frame arrived.
void DeadlinePassed(bool lastReadFailed) {
    if (CurrentLink().port == os::kNoHandle)
        Fail(Failure::NotConnected);
    else if (lastReadFailed)
        FailDevice();
    else
        Fail(Failure::NoAnswer);
}

// A reception's deadline on the tick counter, started by the first receive
// that may wait.
class Deadline {
  public:
    explicit Deadline(std::uint32_t ms) : ms_(ms) {}
    void Start() {
        if (started_) return;
        start_ = os::TickCount();
        started_ = true;
    }
    // Whether more than the deadline has passed since the start (which it
    // makes now when there was none).
    bool PassedAfterStart() {
        const bool fresh = !started_;
        Start();
        return !fresh && static_cast<std::uint32_t>(os::TickCount() - start_) > ms_;
    }

  private:
    std::uint32_t ms_;
    std::uint32_t start_ = 0;
    bool started_ = false;
};

// The receiver's working values, fresh for every reception.
struct Receiver {
    std::uint8_t* frame;
    std::uint32_t position = 0;
    FrameHead head{};
    RxState state = RxState::Hunt;

    // Ends the reception with 0 for a frame that is not sound.
    static Step BadFrame() {
        Fail(Failure::BadFrame);
        return Step::Fail;
    }

    // Feeds received bytes to the state machine until the frame ends, and
    // takes from the port's queue the bytes it used, the one that ended the
    // frame included; the rest stay there.
    Step TakeFrom(os::Handle port, std::span<const std::uint8_t> bytes) {
        std::size_t used = 0;
        Step step = Step::Continue;
        while (used < bytes.size() && step == Step::Continue) {
            if (state == RxState::Body && position > 2) used += CopyPlainRun(bytes.subspan(used));
            if (used < bytes.size()) step = Push(bytes[used++]);
        }
        os::Consume(port, used);
        return step;
    }

    // Once the length value is known: copies the body bytes at the start of
    // `bytes` that need no decision (neither start, end nor escape byte), up
    // to the end position, and returns how many.
    std::size_t CopyPlainRun(std::span<const std::uint8_t> bytes) {
        const std::size_t room = head.lengthValue + 1 - position;
        const std::size_t limit = bytes.size() < room ? bytes.size() : room;
        std::size_t n = 0;
        while (n < limit && !NeedsEscape(bytes[n])) {
            frame[position + n] = bytes[n];
            ++n;
        }
        position += static_cast<std::uint32_t>(n);
        if (position == head.lengthValue + 1) state = RxState::End;
        return n;
    }

    Step Push(std::uint8_t b) {
        switch (state) {
            case RxState::Hunt:
                return b == kStartByte ? Store(b) : Step::Continue;
            case RxState::Body:
                if (b == kEndByte || b == kStartByte) return BadFrame();
                if (b == kEscapeByte) {
                    state = RxState::Escaped;
                    return Step::Continue;
                }
                return Store(b);
            case RxState::Escaped:
                if (!NeedsEscape(b)) return BadFrame();
                return Store(b);
            case RxState::End:
                break;
        }
        // At the end position only the end byte may follow.
        if (b != kEndByte) return BadFrame();
        frame[position] = b;
        return Finish();
    }

    // Stores `b` at `position` as a frame byte: decodes the length value
    // once both possible length bytes are in, refuses lengths that cannot
    // form a frame in the buffer, and moves on.
    Step Store(std::uint8_t b) {
        frame[position] = b;
        if (position == 2) {
            head.twoByteField = (frame[1] & 0x80) != 0;
            head.lengthValue = head.twoByteField ? (frame[1] & 0x7Fu) * 128u + b : frame[1];
            // Too long for the buffer, or too short to ever end: no frame.
            if (head.lengthValue > kMaxLengthValue || head.lengthValue < 2) return BadFrame();
        }
        ++position;
        const std::uint32_t endAt = head.lengthValue + 1;
        state = (head.lengthValue != 0 && position == endAt) ? RxState::End : RxState::Body;
        return Step::Continue;
    }

    Step Finish() {
        const std::uint32_t l = head.lengthValue;
        const std::uint8_t code = frame[l > kMaxShortLengthValue ? 3 : 2];
        if (code & kCrcFlag) {
            if (!FrameCrcMatches(frame, l)) return BadFrame();
            head.crcChecked = true;
        }
        return Step::Complete;
    }
};

}  // namespace

std::int32_t ConfigurePort(std::uint32_t baudRate) {
    const os::Handle port = CurrentLink().port;
    os::SetupQueues(port, kQueueSize, kQueueSize);
    os::SetTimeouts(port, kPortTimeouts);
    os::LineSettings line{};
    std::int32_t error = 0;
    if (!os::GetLineSettings(port, &line)) error = os::LastError();
    line.baudRate = baudRate;
    line.byteSize = 8;
    line.parity = 0;
    line.stopBits = 0;
    if (!os::SetLineSettings(port, line)) error = os::LastError();
    return error;
}

bool TransmitFrame(const std::uint8_t* frame, std::uint32_t length, bool purgeReceived) {
    // Below three bytes there is no body between start and end byte, and
    // the end position would never be reached: nothing is purged or sent.
    if (length < kMinFrameLength) {
        Fail(Failure::Refused);
        return false;
    }
    const os::Handle port = CurrentLink().port;
    if (purgeReceived) os::Purge(port, os::Queue::Receive);
    // The start byte goes out as it is; the state machine takes the rest.
    if (!os::WriteByte(port, frame[0])) return TransmitFailed();
    std::uint32_t position = 1;
    TxState state = TxState::Body;
    for (;;) {
        switch (state) {
            case TxState::Body:
                if (NeedsEscape(frame[position])) {
                    if (!os::WriteByte(port, kEscapeByte)) return TransmitFailed();
                    state = TxState::Escaped;
                    break;
                }
                if (!os::WriteByte(port, frame[position])) return TransmitFailed();
                ++position;
                if (position == length - 1) state = TxState::End;
                break;
            case TxState::Escaped:
                if (!os::WriteByte(port, frame[position])) return TransmitFailed();
                ++position;
                state = position == length - 1 ? TxState::End : TxState::Body;
                break;
            case TxState::End:
                if (!os::WriteByte(port, frame[position])) return TransmitFailed();
                // The receive side purges the transmit queue: let the whole
                // request leave first.
                return os::Drain(port) || TransmitFailed();
        }
    }
}

bool ReceiveFrame(std::uint8_t* frame, std::uint32_t deadlineMs, std::uint32_t clearBytes,
                  FrameHead* head) {
    std::memset(frame, 0, clearBytes < kFrameBufferSize ? clearBytes : kFrameBufferSize);
    const os::Handle port = CurrentLink().port;
    os::Purge(port, os::Queue::Transmit);
    // The clock is read only around receives that may wait, which are those
    // made while the port holds no byte: bytes it already holds arrived
    // before this reception began and take it no time, so that a backlog of
    // frames is taken without a clock read. The deadline counts from the
    // first receive that may wait.
    Deadline deadline(deadlineMs);
    Receiver receiver{.frame = frame};
    for (;;) {
        const bool mayWait = os::Held(port) == 0;
        if (mayWait) deadline.Start();
        std::span<const std::uint8_t> bytes;
        const os::ReadOutcome outcome = os::Receive(port, &bytes);
        // One clock read per receive that may have waited: every byte it
        // shows had arrived by then. (A backend that shows nothing of what
        // it said it held is timed all the same.)
        const bool late =
            (mayWait || outcome != os::ReadOutcome::Bytes) && deadline.PassedAfterStart();
        // A failed read ends reception inside a frame; while hunting only
        // the deadline does, unless the port can never read again.
        if (outcome == os::ReadOutcome::Broken ||
            (outcome == os::ReadOutcome::Failure && receiver.state != RxState::Hunt)) {
            FailDevice();
            return false;
        }
        if (outcome == os::ReadOutcome::Bytes) {
            // Past the deadline one more byte is taken, as byte by byte the
            // read before the deadline test would: it may still end the frame.
            const Step step = receiver.TakeFrom(port, late ? bytes.first(1) : bytes);
            if (step == Step::Fail) return false;
            if (step == Step::Complete) {
                if (head) *head = receiver.head;
                return true;
            }
        }
        // A wake while hunting ends the wait as if the deadline had passed;
        // a frame already begun is received whole.
        if (outcome == os::ReadOutcome::Woken && receiver.state == RxState::Hunt) {
            Fail(Failure::NoAnswer);
            return false;
        }
        if (late) {
            // A deadline that passes while hunting through failed reads is
            // the device's failure, not the module's silence.
            DeadlinePassed(outcome == os::ReadOutcome::Failure);
            return false;
        }
    }
}

void ClosePort() {
    os::CloseSerial(CurrentLink().port);
    CurrentLink().port = os::kNoHandle;
}

}  // namespace uhf::link
