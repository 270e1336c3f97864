/*
 * libuhf: a C interface to a serial-attached UHF RFID reader module for
 * EPC Class-1 Generation-2 tags. This header is the reference: every call
 * says what it sends, how long it can block, what it writes on success and
 * on failure, and why it can fail. It compiles as C99 and as C++.
 *
 * Order of use
 *   UHFInit();                          power the module up, route the port
 *   UHFOpenAndConnect(UHF_BAUD_115200, &status);   open "COM4:", handshake
 *     (or UHFOpenStopAndConnect: a stop first, for a module that may still
 *     be inventorying)
 *   UHFFlagCrcOn();                     optional: frames with a CRC-16
 *   ... operations, one at a time ...
 *   UHFCloseAndDisconnect();
 *   UHFFree();                          power the module down
 * Nothing enforces the order: without an open port every operation fails
 * (UHF_FAILURE_NOT_CONNECTED).
 *
 * Order of use with reader handles (any number of readers, each its own)
 *   UHFReaderOpen("/dev/ttyUSB0", UHF_BAUD_115200, 0, &r, &status, &err);
 *   ... UHFReaderGetPower(r, &power) and the other operations ...
 *   UHFReaderStartInventory(r, 0, 0, &callbacks);   reports on a thread
 *   ... onTag(user, pcEpc, length) for every report ...
 *   UHFReaderStopInventory(r);          returns once onEnd has returned
 *   UHFReaderClose(r);                  stops a running inventory first
 * The handle calls return the failure reason (UHF_OK = 0). The calls above
 * drive the default reader only; the two kinds never share a port.
 *
 * Which device. The library opens the port named "COM4:" and the I/O
 * control driver named "MIO1:". On Linux they are /dev/ttyS3 and /dev/mio1,
 * unless the environment names others (UHF_DEVICE_COM4, UHF_DEVICE_MIO1) or
 * the program does, ahead of both. A reader on a USB-serial adapter:
 *
 *     UHFSetDevicePath("COM4:", "/dev/ttyUSB0");
 *
 * Threads.
 *   - The single-reader calls (the 41 operations, UHFLastFailure,
 *     UHFLastOsError, UHFSetDevicePath) drive the default reader and keep
 *     the rule of one caller at a time: they must not be entered from two
 *     threads at once. They start no thread.
 *   - Calls on different reader handles run in parallel, each on its own
 *     port. Calls on one handle from several threads are serialised: each
 *     waits for the one before it. UHFReaderLastOsError is that handle's
 *     last failed call, from any thread. UHFReaderOpen and UHFReaderClose
 *     may run on any thread; a handle must not be used once closed.
 *   - A background inventory (UHFReaderStartInventory) runs on a POSIX
 *     thread of the library's own, one per inventory, which calls the
 *     callbacks one at a time, never holding a lock of the library's. While
 *     it runs, every other call on that handle fails with UHF_FAILURE_BUSY
 *     and sends nothing, except UHFReaderStopInventory,
 *     UHFReaderLastOsError and, from another thread, UHFReaderClose.
 *   - Inside a callback only UHFReaderStopInventory (which returns at once;
 *     onEnd follows when the callback returns) and UHFReaderLastOsError may
 *     be called on that handle; UHFReaderClose and UHFReaderStartInventory
 *     are BUSY there, so that no callback joins or frees its own thread.
 *     Calls on other handles are allowed, and so are the single-reader
 *     calls (under their own rule).
 *   - UHFReaderStopInventory from another thread returns after onEnd has
 *     returned, within about 3 s even when the module never acknowledges;
 *     no callback of that inventory follows it. UHFReaderClose does the
 *     same first.
 *   - Every other call runs on the caller's thread and blocks it.
 *
 * Results. Every operation that talks to the module returns 1 for success
 * and 0 for failure; the calls without a result (the CRC switches,
 * UHFCloseAndDisconnect, the I/O calls) cannot fail silently either: after
 * any call UHFLastFailure says why it failed, UHF_OK when it did not, and
 * UHFFailureText says it in words. Out-parameters are written only where a
 * call's comment says so; "on failure: nothing" means the caller's bytes stay
 * as they were. Sizes: every buffer a call writes has its size named below
 * (UHF_PC_EPC_MAX and the others); the library cannot check them. No
 * pointer may be NULL. All bytes (passwords, PC and EPC, data words,
 * records) travel in wire order.
 *
 * Tags. Inventory reports carry a tag's PC and EPC only: no RSSI, no
 * antenna, no time. A tag is named to the access calls by that same block.
 *
 * How long a call blocks. One exchange writes the request (a line that
 * takes no byte for 550 ms fails the call) and waits up to 500 ms for the
 * whole answer: a call whose module stays silent returns after about 550 ms,
 * one whose answer stops half-way after at most about 1050 ms; a call that
 * only receives waits the same. On a network port the bounds hold whatever
 * the server does: all an exchange sends (the request and the Telnet
 * answers it owes) must be out within 550 ms, and it receives until 1050 ms
 * after its start at the latest. Pauses of their own are named where they
 * are.
 *
 * Frames. Command codes are given below in their plain form; with the CRC
 * switched on (UHFFlagCrcOn) a request carries its code with bit 7 set and
 * a CRC-16, and only an answer in the same form is accepted.
 *
 * Failure reasons of an exchange. Every operation that sends a request can
 * fail with UHF_FAILURE_NOT_CONNECTED, UHF_FAILURE_DEVICE,
 * UHF_FAILURE_NO_ANSWER, UHF_FAILURE_BAD_FRAME and UHF_FAILURE_UNEXPECTED
 * (below: "the exchange reasons"); the calls that only receive with the
 * same (NOT_CONNECTED after waiting out their deadline). Each call names the
 * reasons it adds.
 */
#ifndef UHF_H
#define UHF_H

#include <stdint.h>

/* UHF_VERSION_MAJOR, UHF_VERSION_MINOR, UHF_VERSION_PATCH, UHF_VERSION_STRING
 * and UHF_VERSION_NUMBER (major * 10000 + minor * 100 + patch), written by
 * the build from the project's version. */
#include "uhf_version.h"

#if defined(UHF_BUILDING_LIBRARY) && defined(__GNUC__)
#define UHF_API __attribute__((visibility("default")))
#else
#define UHF_API
#endif

/* ---------------------------------------------------------------------
 * Named values
 * ------------------------------------------------------------------- */

/* Baud indices of UHFOpenAndConnect. */
#define UHF_BAUD_9600 0
#define UHF_BAUD_19200 1
#define UHF_BAUD_57600 2
#define UHF_BAUD_115200 3

/* Memory banks, numbered as Gen-2 numbers them. */
#define UHF_BANK_RESERVED 0 /* kill and access passwords */
#define UHF_BANK_EPC 1      /* CRC, PC and EPC */
#define UHF_BANK_TID 2      /* the chip maker's and model's identification */
#define UHF_BANK_USER 3

/* The preset frequency plans of UHFSetFrequency_EX. */
#define UHF_FREQUENCY_PRESET_0 0
#define UHF_FREQUENCY_PRESET_1 1
#define UHF_FREQUENCY_PRESET_2 2
#define UHF_FREQUENCY_PRESET_3 3
#define UHF_FREQUENCY_PRESET_COUNT 4

/* Output lines and port channels of SerialPortControl_Ex and
 * SerialPortSwitch_Ex, and the ones UHFInit and UHFFree use. */
#define UHF_LINE_COUNT 16
#define UHF_LINE_OFF 0
#define UHF_LINE_ON 1
#define UHF_LINE_MODULE_SUPPLY 1 /* on, then a 50 ms pause, in UHFInit; off in UHFFree */
#define UHF_LINE_MODULE_ENABLE 0 /* on in UHFInit */
#define UHF_CHANNEL_COUNT 4
#define UHF_CHANNEL_MODULE 1 /* the channel UHFInit routes the serial port to */

/* Status bytes and bits the operations judge. */
/* The status the handshake, UHFReadCommand, UHFReadStatus, the status frame
 * of a buffered inventory and the Select calls but UHFGetSelect succeed on. */
#define UHF_STATUS_OK 0x00
/* Bit 0: set in UHFInventory's answer, clear in a tag report; the exact
 * status that UHFInventoryAdvanced, UHFReadBuffer and UHFGetSelect succeed on. */
#define UHF_STATUS_ACK 0x01
/* Bit 7: the module refused the command. */
#define UHF_STATUS_ERROR 0x80
/* Bits 7 and 0: a tag error, its code in `errorCode`. */
#define UHF_STATUS_TAG_ERROR 0x81
/* UHFGetBuffer: the buffer holds no more frames. */
#define UHF_STATUS_BUFFER_END 0x03
/* The status out byte where no usable frame arrived. */
#define UHF_STATUS_NONE 0xFF

/* Error codes a tag reports (Gen-2), as the tag memory operations hand them
 * back through `errorCode`. UHFTagErrorText gives their meaning. */
#define UHF_TAG_ERROR_OTHER 0x00
#define UHF_TAG_ERROR_NOT_SUPPORTED 0x01
#define UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES 0x02
#define UHF_TAG_ERROR_MEMORY_OVERRUN 0x03
#define UHF_TAG_ERROR_MEMORY_LOCKED 0x04
#define UHF_TAG_ERROR_CRYPTO_SUITE 0x05
#define UHF_TAG_ERROR_NOT_ENCAPSULATED 0x06
#define UHF_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW 0x07
#define UHF_TAG_ERROR_SECURITY_TIMEOUT 0x08
#define UHF_TAG_ERROR_INSUFFICIENT_POWER 0x0B
#define UHF_TAG_ERROR_NON_SPECIFIC 0x0F
#define UHF_TAG_ERROR_NONE 0xFF /* `errorCode` when there was no tag error */

/* Lock areas and actions of the Gen-2 lock payload (UHFLockPayloadSet). */
#define UHF_LOCK_KILL_PASSWORD 0
#define UHF_LOCK_ACCESS_PASSWORD 1
#define UHF_LOCK_EPC 2
#define UHF_LOCK_TID 3
#define UHF_LOCK_USER 4
#define UHF_LOCK_OPEN 0         /* writable (a password: readable and writable) */
#define UHF_LOCK_PERMA_OPEN 1   /* the same, for good */
#define UHF_LOCK_SECURED 2      /* only in the secured state, after the access password */
#define UHF_LOCK_PERMA_LOCKED 3 /* never writable (a password: never readable), for good */

/* ---------------------------------------------------------------------
 * Sizes a caller allocates
 * ------------------------------------------------------------------- */

#define UHF_PASSWORD_SIZE 4     /* an access or kill password */
#define UHF_LOCK_PAYLOAD_SIZE 3 /* a lock payload: 20 bits, right-aligned */
/* A tag's PC word followed by its EPC: UHFPcEpcLength(pcEpc[0]) bytes, 2..64. */
#define UHF_PC_EPC_MAX 64
/* The PC+EPC that UHFWriteDataSingle reports: as long as its answer says. */
#define UHF_WRITE_SINGLE_PC_EPC_MAX 124
/* The data of the uncounted reads, UHFReadDataNoCnt and UHFReadDataSingleNoCnt. */
#define UHF_NOCNT_DATA_MAX 2040
#define UHF_DATA_COUNT_SIZE 2        /* their byte count, high byte first */
#define UHF_FIRMWARE_VERSION_SIZE 6  /* UHFGetVersion's first block */
#define UHF_FIRMWARE_REVISION_SIZE 3 /* UHFGetVersion's second block */
#define UHF_FREQUENCY_RECORD_SIZE 7
#define UHF_FREQUENCY_FIELD2_SIZE 2 /* the pair of bytes 2 and 3 of the record */
#define UHF_SELECT_RECORD_SIZE 41
#define UHF_SELECT_MASK_MAX 32 /* mask bytes of a Select record */
/* The largest word address a request can carry (a two-byte EBV pointer). */
#define UHF_WORD_POINTER_MAX 16383

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Records that cross the boundary
 * ------------------------------------------------------------------- */

/* The module's frequency settings, UHF_FREQUENCY_RECORD_SIZE bytes in wire
 * order; UHFGetFrequency and UHFSetFrequency take them field by field. */
typedef struct FrequencyRecord {
    uint8_t plan;      /* byte 0: the plan number of a preset */
    uint8_t field1;    /* byte 1 */
    uint8_t field2[2]; /* bytes 2 and 3, a pair kept in wire order */
    uint8_t field4;    /* byte 4 */
    uint8_t field5;    /* byte 5 */
    uint8_t field6;    /* byte 6 */
} FrequencyRecord;

/* One entry of the module's Select table, UHF_SELECT_RECORD_SIZE (41) bytes,
 * as UHFAddSelect reads it and UHFGetSelectReceived writes it. */
typedef struct SelectRecord {
    uint8_t leading[5]; /* bytes 0..4, passed through; byte 1 locates `trailing` when collected */
    uint8_t pointer[2]; /* bytes 5..6: EBV pointer; the second byte counts only when bit 7 of the
                           first is set */
    uint8_t maskBits;   /* byte 7: mask length in bits */
    uint8_t mask[UHF_SELECT_MASK_MAX]; /* bytes 8..39: the first ceil(maskBits / 8) are used */
    uint8_t trailing;                  /* byte 40 */
} SelectRecord;

/* Largest number of data bytes a buffer frame can carry. */
#define UHF_BUFFER_DATA_MAX 2040

/* One frame of the module's inventory buffer, as UHFGetBuffer unpacks it. */
typedef struct BufferRecord {
    int32_t leading;                   /* data bytes 0 and 1, high byte first */
    int32_t bitCount;                  /* data bytes 2 and 3, high byte first: bits of `data` */
    uint8_t data[UHF_BUFFER_DATA_MAX]; /* ceil(bitCount / 8) bytes */
} BufferRecord;

/* ---------------------------------------------------------------------
 * Helpers (header only)
 * ------------------------------------------------------------------- */

/* A conversion that neither C's -Wconversion nor C++'s -Wold-style-cast
 * warns about in a caller's build. */
#ifdef __cplusplus
#define UHF_CAST(type, value) static_cast<type>(value)
#else
#define UHF_CAST(type, value) ((type)(value))
#endif

/* The length of the PC+EPC whose first byte is `pc0`: the PC's five-bit EPC
 * word count times two, plus the two PC bytes (2..64). */
static inline uint8_t UHFPcEpcLength(uint8_t pc0) {
    return UHF_CAST(uint8_t, (pc0 >> 3) * 2 + 2);
}

/* The bytes a word address takes in a request: 1 below 128, else 2. */
static inline uint8_t UHFWordPointerLength(int32_t wordPointer) {
    return UHF_CAST(uint8_t, wordPointer < 128 ? 1 : 2);
}

/* The most words one counted read can return: its answer has a one-byte
 * length field, so 62 words (61 with the CRC on). For UHFReadDataSingle,
 * whose answer carries the tag's PC+EPC after the data, pass the length of
 * that block; for UHFReadData pass 0. Longer reads are the uncounted ones. */
static inline uint8_t UHFReadMaxWords(uint8_t crcOn, uint8_t reportedPcEpcLength) {
    const int room = 124 - (crcOn ? 2 : 0) - reportedPcEpcLength;
    return UHF_CAST(uint8_t, room > 0 ? room / 2 : 0);
}

/* The most words one write request can carry (its length field has one
 * byte): for UHFWriteData pass the PC+EPC length of the tag, for
 * UHFWriteDataSingle pass 0. With a 96-bit EPC (14 bytes), a word address
 * below 128 and the CRC off that is 52 words; 0 for a word address that no
 * request can carry. */
static inline uint8_t UHFWriteMaxWords(uint8_t crcOn, int32_t wordPointer, uint8_t pcEpcLength) {
    int room;
    if (wordPointer < 0 || wordPointer > UHF_WORD_POINTER_MAX) return 0;
    room = 119 - (crcOn ? 2 : 0) - UHFWordPointerLength(wordPointer) - pcEpcLength;
    return UHF_CAST(uint8_t, room > 0 ? room / 2 : 0);
}

/* Sets one area's part of a Gen-2 lock payload: the area's two mask bits,
 * so that the tag changes it, and its two action bits (UHF_LOCK_OPEN,
 * UHF_LOCK_PERMA_OPEN, UHF_LOCK_SECURED or UHF_LOCK_PERMA_LOCKED).
 * Start from a payload of three zero bytes and set each area to change:
 *
 *     uint8_t payload[UHF_LOCK_PAYLOAD_SIZE] = {0, 0, 0};
 *     UHFLockPayloadSet(payload, UHF_LOCK_USER, UHF_LOCK_SECURED);
 *     UHFLockPayloadSet(payload, UHF_LOCK_ACCESS_PASSWORD, UHF_LOCK_SECURED);
 *
 * An area above UHF_LOCK_USER or an action above UHF_LOCK_PERMA_LOCKED
 * leaves the payload as it is. */
static inline void UHFLockPayloadSet(uint8_t* payload, uint8_t area, uint8_t action) {
    uint32_t bits;
    uint32_t shift;
    if (area > UHF_LOCK_USER || action > UHF_LOCK_PERMA_LOCKED) return;
    shift = 8u - 2u * UHF_CAST(uint32_t, area);
    bits = UHF_CAST(uint32_t, payload[0]) << 16 | UHF_CAST(uint32_t, payload[1]) << 8 |
           UHF_CAST(uint32_t, payload[2]);
    bits &= ~(3u << shift); /* the area's earlier action */
    bits |= 3u << (shift + 10) | UHF_CAST(uint32_t, action) << shift;
    payload[0] = UHF_CAST(uint8_t, bits >> 16);
    payload[1] = UHF_CAST(uint8_t, bits >> 8);
    payload[2] = UHF_CAST(uint8_t, bits);
}

/* ---------------------------------------------------------------------
 * Why the last call failed, and texts
 * ------------------------------------------------------------------- */

/* Why a call failed. Every exported call except the four queries below
 * and UHFEpcToUri records its reason, UHF_OK when it succeeded; the next
 * call replaces it.
 * Since 1.1 (UHF_VERSION_NUMBER >= 10100). */
enum {
    UHF_OK = 0,
    UHF_FAILURE_NOT_CONNECTED = 1, /* no port is open */
    UHF_FAILURE_DEVICE = 2,     /* the port or the I/O driver could not be opened, configured, read
                                   or written; UHFLastOsError gives the system's error number */
    UHF_FAILURE_REFUSED = 3,    /* refused before anything was sent: an argument out of range, a
                                   request too long for one frame, a port already open */
    UHF_FAILURE_NO_ANSWER = 4,  /* no complete frame arrived before the deadline */
    UHF_FAILURE_BAD_FRAME = 5,  /* bytes arrived but not a sound frame: a CRC that does not match,
                                   a length out of range, a broken escape, a stray start or end */
    UHF_FAILURE_UNEXPECTED = 6, /* a sound frame that is not this command's answer (another code
                                   or form) or too short for it (no status byte, data missing) */
    UHF_FAILURE_STATUS = 7,     /* the module's status byte refused the command */
    UHF_FAILURE_TAG = 8,        /* the tag reported an error; its code is in `errorCode` */
    UHF_FAILURE_BUSY = 9        /* the reader runs a background inventory: nothing was sent
                                   (reader handles only; since 1.3) */
};

/* Why the last call failed; UHF_OK after a success. */
UHF_API int32_t UHFLastFailure(void);
/* The errno of the system call that failed, for UHF_FAILURE_DEVICE: ENOENT
 * no such device, EACCES no permission, EBUSY held by another opener, ENOTTY
 * not a terminal (for the driver: not a FIFO or character device) or a
 * user's terminal (the program's controlling terminal, the console, a
 * virtual console), ENXIO a driver FIFO nobody reads, ENAMETOOLONG a path of
 * PATH_MAX bytes or more, ETIMEDOUT a line that took no bytes, EIO a line
 * that went away. 0 for every other reason. */
UHF_API int32_t UHFLastOsError(void);
/* A short English text for a failure reason; never NULL, also for values
 * that are not reasons. Combine it with strerror(UHFLastOsError()) for
 * UHF_FAILURE_DEVICE. */
UHF_API const char* UHFFailureText(int32_t failure);
/* The Gen-2 meaning of a tag's error code ("memory overrun", ...); never
 * NULL, also for codes Gen-2 does not define. */
UHF_API const char* UHFTagErrorText(uint8_t errorCode);

/* Makes the device name "COM4:" (the reader's serial port) or "MIO1:" (the
 * I/O control driver) reach `path` from the next open on, ahead of the
 * environment (UHF_DEVICE_COM4, UHF_DEVICE_MIO1) and the default
 * (/dev/ttyS3, /dev/mio1); NULL goes back to those. The path is copied. An
 * open port stays as it is until it is closed. Sends nothing.
 * Returns 1, or 0 changing nothing (REFUSED) for another name, an empty
 * path or a path of PATH_MAX bytes or more. */
UHF_API uint8_t UHFSetDevicePath(const char* name, const char* path);

/* ---------------------------------------------------------------------
 * What a tag is: its EPC as a URI of the GS1 EPC Tag Data Standard
 * ------------------------------------------------------------------- */

/* The size of a buffer that holds every URI UHFEpcToUri writes, with its
 * terminating NUL (the raw URI of a 31-word EPC with an AFI). */
#define UHF_EPC_URI_MAX 146

/* Writes the URI of a tag's PC+EPC block, as the reports and the access
 * calls give it: `length` bytes (read), the PC word first, whose length
 * field (UHFPcEpcLength) says how many EPC bytes follow; bytes after them
 * are not read. Since 1.4 (UHF_VERSION_NUMBER >= 10400).
 *
 * A PC whose toggle bit (bit 0 of pcEpc[0]) is clear, with an EPC of 96 bits
 * (6 words) in one of these schemes, gives the scheme's pure identity URI:
 *
 *   header  scheme    URI
 *   30      SGTIN-96  urn:epc:id:sgtin:0614141.812345.6789   company prefix, indicator
 *                                                            and item reference, serial
 *   31      SSCC-96   urn:epc:id:sscc:0614141.1234567890     company prefix, extension
 *                                                            digit and serial reference
 *   32      SGLN-96   urn:epc:id:sgln:0614141.12345.400      company prefix, location
 *                                                            reference, extension
 *   33      GRAI-96   urn:epc:id:grai:0614141.12345.400      company prefix, asset type,
 *                                                            serial
 *   34      GIAI-96   urn:epc:id:giai:0614141.5678           company prefix, individual
 *                                                            asset reference
 *   35      GID-96    urn:epc:id:gid:95100000.12345.400      general manager, object
 *                                                            class, serial
 *
 * The partition value (0..6) of the first five splits their digits between
 * the company prefix (12 down to 6 digits) and the reference after it, each
 * written with all its digits, leading zeros included; a reference of no
 * digits is an empty component (urn:epc:id:sgln:061414100000..0, SGLN-96 and
 * GRAI-96 at partition 0). Serial numbers, the extension, the individual
 * asset reference and the fields of GID-96 are integers without leading
 * zeros. The filter value is no part of the identity, and the 24 unallocated
 * bits of SSCC-96 are not read.
 *
 * Everything else gives the raw URI, the EPC's length in bits and its bytes
 * in upper-case hex: urn:epc:raw:96.x3074257BF7194E4000001A85. That is a
 * PC with the toggle bit set, whose EPC is an ISO identifier: the AFI (the
 * PC's second byte) comes before it, urn:epc:raw:64.xA2.x0123456789ABCDEF;
 * any other header, or length, and a PC without EPC words
 * (urn:epc:raw:0.x); an EPC that is no valid encoding of its scheme:
 * partition 7, or a company prefix or reference with more digits than its
 * partition allows.
 *
 * Returns the URI's length without the terminating NUL, as snprintf does,
 * and writes the URI and the NUL to `uri` only when they fit in `size`
 * bytes (UHF_EPC_URI_MAX always does): a shorter buffer is left untouched,
 * and `uri` may be NULL with `size` 0 to learn the length. Returns -1,
 * writing nothing, for a block that is no PC+EPC block: NULL, `length` below
 * 2, or fewer bytes than its PC announces.
 * It keeps no state and leaves UHFLastFailure as it was: unlike the other
 * calls it may be made from any thread at any time. */
UHF_API int32_t UHFEpcToUri(const uint8_t* pcEpc, int32_t length, char* uri, int32_t size);

/* ---------------------------------------------------------------------
 * Connection and CRC form
 * ------------------------------------------------------------------- */

/* Opens the reader's serial port "COM4:" for reading and writing, exclusively
 * (flock and TIOCEXCL: a privileged process that does not take the lock can
 * still open and use the line; see the README), sets it to 9600, 19200,
 * 57600 or 115200 baud (UHF_BAUD_*), 8 data bits, no parity, one stop bit,
 * raw, and sends the handshake (code 0x00, no payload). Blocks for the open
 * and one exchange.
 * Success: 1, the port stays open; `handshakeStatus` (1 byte) = 0.
 * Failure: 0, no port is left open by the call, `handshakeStatus` untouched,
 * the port's settings as they were before the call.
 * Reasons: REFUSED (a baud index above 3, nothing sent; a port already
 * open, which stays open), DEVICE (the port could not be opened or set:
 * ENOENT, EACCES, EBUSY, ENOTTY (also a user's terminal: nothing is written
 * to it), ENAMETOOLONG, or the error of the line setting that failed), the
 * exchange reasons, STATUS (a status other than 0). */
UHF_API uint8_t UHFOpenAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus);

/* Connects to a module that may still be sending of its own accord: a
 * continuous inventory that a program left running when it crashed, was
 * killed or lost its network link keeps the module reporting, and a report
 * would stand in for any later answer. Opens and sets the port exactly as
 * UHFOpenAndConnect does, then sends a stop (code 0x12, in the form the CRC
 * switch says) whatever the module is doing, drops everything the line
 * brings until it has been quiet for 100 ms, purges the receive queue, and
 * only then sends the handshake. Blocks about 100 ms longer than
 * UHFOpenAndConnect with a quiet module, about 2 s at most.
 * Success and failure as for UHFOpenAndConnect.
 * Reasons: those of UHFOpenAndConnect, and UNEXPECTED for a line that is not
 * quiet within 1.4 s of the stop (a module that keeps sending, or noise).
 * Since 1.2 (UHF_VERSION_NUMBER >= 10200). */
UHF_API uint8_t UHFOpenStopAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus);

/* The baud rate of the open port's line: for a terminal the rate it is set
 * to (0 for one outside the four of UHF_BAUD_*); over RFC 2217 the rate the
 * server confirmed when the port was set (0 when it confirmed none: the
 * connect does not require it); for a raw TCP port 0, as the server's own
 * configuration sets the line. Sends nothing.
 * Success: 1, `baudRate` (4 bytes). Failure: 0, nothing written.
 * Reasons: NOT_CONNECTED, DEVICE (the terminal's settings could not be
 * read). Since 1.5 (UHF_VERSION_NUMBER >= 10500). */
UHF_API uint8_t UHFGetLineBaudRate(uint32_t* baudRate);

/* Discards what the line has not taken yet (never waiting on it), puts the
 * port's settings back as they were when it opened, closes it and gives up
 * the exclusive hold; without a port it does nothing. Sends nothing.
 * Reason: always UHF_OK. */
UHF_API void UHFCloseAndDisconnect(void);

/* Requests built afterwards carry a CRC-16 and the code with bit 7 set (on),
 * or neither (off, the initial state); answers must then come in the same
 * form. The switch keeps its state across connections. Sends nothing, may be
 * called at any time. Reason: always UHF_OK. */
UHF_API void UHFFlagCrcOn(void);
UHF_API void UHFFlafCrcOff(void);

/* ---------------------------------------------------------------------
 * Module power and I/O lines ("MIO1:")
 *
 * Each call opens the I/O control driver, sends its requests and closes it
 * again; the first call that reaches the driver sends its start-up request
 * (code 4) first, once in the library's life. The library remembers what it
 * last asked of each of the 16 lines (lines 4..7 and 12..15 start on, the
 * others off) and always sends the whole half of eight lines that holds the
 * changed line. Each request may wait up to 550 ms for the driver to take
 * it. A request that could not be delivered is recorded (DEVICE with the
 * errno: ENOENT no driver, ENOTTY not a FIFO or character device or a
 * user's terminal, ENXIO a FIFO nobody reads, EBUSY held) and the call goes on as far as it can: a
 * line's new state is kept and goes out with the next request for its half.
 * ------------------------------------------------------------------- */

/* Switches output line `line` (0..15) on (UHF_LINE_ON) or off (UHF_LINE_OFF):
 * sends code 10 with lines 0..7, or code 8 with lines 8..15, bit 0 the lowest
 * line. Reasons: REFUSED (a line above 15 or a state above 1: nothing
 * changes, nothing is sent), DEVICE. */
UHF_API void SerialPortControl_Ex(uint8_t line, uint8_t state);
/* Routes the serial port to channel 0..3: sends code 6 with the channel.
 * Reasons: REFUSED (a channel above 3, nothing sent), DEVICE. */
UHF_API void SerialPortSwitch_Ex(uint8_t channel);
/* Powers the module up: line UHF_LINE_MODULE_SUPPLY on, a 50 ms pause, line
 * UHF_LINE_MODULE_ENABLE on, the port routed to UHF_CHANNEL_MODULE. Every
 * step runs whatever the one before did. Does not open the serial port.
 * Blocks for the pause and three driver visits. Reason: DEVICE for the last
 * step that failed, else UHF_OK. */
UHF_API void UHFInit(void);
/* Powers the module down: line UHF_LINE_MODULE_SUPPLY off; the other lines
 * and the port channel stay as they are. Reason: DEVICE, else UHF_OK. */
UHF_API void UHFFree(void);

/* ---------------------------------------------------------------------
 * Reader settings. Each is one exchange; the values are the module's, the
 * library neither scales nor bounds them.
 * ------------------------------------------------------------------- */

/* Reads the output power. Sends code 0x01.
 * Success: 1, `power` (1 byte). Failure: 0, nothing written.
 * Reasons: the exchange reasons (UNEXPECTED also for an answer without the
 * power byte), STATUS (status bit 7 set). */
UHF_API uint8_t UHFGetPower(uint8_t* power);
/* Sets the output power. Sends code 0x02 with 0x01 and `power`.
 * Reasons: the exchange reasons, STATUS (status bit 7 set). */
UHF_API uint8_t UHFSetPower(uint8_t power);

/* Reads the frequency record (UHF_FREQUENCY_RECORD_SIZE bytes, FrequencyRecord
 * order). Sends code 0x05.
 * Success: 1, one byte to each of `plan`, `field1`, `field4`, `field5`,
 * `field6` and UHF_FREQUENCY_FIELD2_SIZE (2) bytes to `field2`, wire order.
 * Failure: 0, nothing written.
 * Reasons: the exchange reasons (UNEXPECTED also for fewer than 7 data
 * bytes), STATUS (status bit 7 set). */
UHF_API uint8_t UHFGetFrequency(uint8_t* plan, uint8_t* field1, uint8_t* field2, uint8_t* field4,
                                uint8_t* field5, uint8_t* field6);
/* Writes a frequency record: sends code 0x06 with the seven bytes, `field2`
 * read as 2 bytes. The values UHFGetFrequency gives write the same record
 * back. Reasons: the exchange reasons, STATUS (status bit 7 set). */
UHF_API uint8_t UHFSetFrequency(uint8_t plan, uint8_t field1, const uint8_t* field2, uint8_t field4,
                                uint8_t field5, uint8_t field6);
/* Writes one of the four preset records, exactly as UHFSetFrequency would:
 *   UHF_FREQUENCY_PRESET_0  00 01 69 05 10 02 00
 *   UHF_FREQUENCY_PRESET_1  01 01 73 05 10 02 00
 *   UHF_FREQUENCY_PRESET_2  02 00 6C 21 0C 04 00
 *   UHF_FREQUENCY_PRESET_3  03 01 72 60 01 00 00
 * Reasons: REFUSED (a plan above 3, nothing sent), the exchange reasons,
 * STATUS (status bit 7 set). */
UHF_API uint8_t UHFSetFrequency_EX(uint8_t plan);

/* Reads the firmware version. Sends code 0x07.
 * Success: 1, UHF_FIRMWARE_VERSION_SIZE (6) bytes to `version` and
 * UHF_FIRMWARE_REVISION_SIZE (3) bytes to `revision`, as the module sends
 * them. Failure: 0, nothing written.
 * Reasons: the exchange reasons (UNEXPECTED also for fewer than 9 data
 * bytes), STATUS (status bit 7 set). */
UHF_API uint8_t UHFGetVersion(uint8_t* version, uint8_t* revision);
/* Read the module's command byte (code 0x08) and status byte (code 0x09).
 * Success: 1, 1 byte written. Failure: 0, nothing written.
 * Reasons: the exchange reasons, STATUS (any status other than 0). */
UHF_API uint8_t UHFReadCommand(uint8_t* command);
UHF_API uint8_t UHFReadStatus(uint8_t* status);

/* ---------------------------------------------------------------------
 * Inventory, one exchange or reception each. A continuous inventory:
 * UHFInventory once, then UHFGetReceived for each tag report until it fails
 * (UHF_FAILURE_NO_ANSWER once the module has fallen silent), then
 * UHFStopGet. Reports wait in the port's receive
 * queue in the order they came; every request purges that queue, so reports
 * not yet collected are lost when any request is sent. A report is the tag's
 * PC+EPC and nothing else.
 * ------------------------------------------------------------------- */

/* Starts a continuous inventory: sends code 0x10, or with `withArgument`
 * non-zero code 0x11 with `argument` (the module's to interpret).
 * Reasons: the exchange reasons, STATUS (unless status bit 7 is clear and
 * bit 0, UHF_STATUS_ACK, is set). */
UHF_API uint8_t UHFInventory(uint8_t withArgument, uint8_t argument);
/* Takes the next tag report. Sends nothing; waits as an exchange does.
 * Accepts a frame whose code with bits 7 and 5 cleared is 0x10, 0x11 or 0x19
 * and whose status has bits 7 and 0 clear.
 * Success: 1, `pcEpcLength` (4 bytes) = the block's length, 2..64, and that
 * many bytes to `pcEpc`, which must hold UHF_PC_EPC_MAX (64).
 * Failure: 0, nothing written.
 * Reasons: the exchange reasons (NO_ANSWER when no report comes; UNEXPECTED
 * for another frame, or a report shorter than its PC says), STATUS. */
UHF_API uint8_t UHFGetReceived(int32_t* pcEpcLength, uint8_t* pcEpc);
/* Ends the continuous inventory: sends code 0x12. A report that arrives
 * before the stop's answer is taken for it and fails the call (UNEXPECTED).
 * Reasons: the exchange reasons, STATUS (status bit 7 set). */
UHF_API uint8_t UHFStopGet(void);
/* One inventory round with a single tag's answer: sends code 0x18.
 * Success: 1, `pcEpcLength` (1 byte) = 2..64 and that many bytes to `pcEpc`
 * (UHF_PC_EPC_MAX). Failure: 0, nothing written.
 * Reasons: the exchange reasons (UNEXPECTED also for a block shorter than
 * its PC says), STATUS (status bit 7 set). */
UHF_API uint8_t UHFInventorySingle(uint8_t* pcEpcLength, uint8_t* pcEpc);

/* ---------------------------------------------------------------------
 * Buffered inventory, one exchange or reception each: UHFInventoryAdvanced
 * starts it, the module sends a status frame that
 * UHFGetInventoryAdvancedStatus takes, UHFReadBuffer asks for the buffer,
 * and each UHFGetBuffer takes one frame of it, until one with status
 * UHF_STATUS_BUFFER_END. Every argument and value is passed through; their
 * meaning is the module's.
 * ------------------------------------------------------------------- */

/* Starts a buffered inventory: sends code 0x40 with the four bytes.
 * Reasons: the exchange reasons, STATUS (any status other than 1). */
UHF_API uint8_t UHFInventoryAdvanced(uint8_t argument0, uint8_t argument1, uint8_t argument2,
                                     uint8_t argument3);
/* Takes the buffered inventory's status frame (code 0x40 or 0x12, either
 * form, status 0). Sends nothing.
 * Success: 1, `status` (1 byte) = 0, `value` (4 bytes) = data bytes 0 and 1
 * as a 16-bit number, high byte first. Failure: 0, nothing written.
 * Reasons: the exchange reasons (UNEXPECTED also for fewer than 2 data
 * bytes), STATUS (a status other than 0). */
UHF_API uint8_t UHFGetInventoryAdvancedStatus(uint8_t* status, int32_t* value);
/* Asks for the buffer's contents: sends code 0x42 with the low 16 bits of
 * `first`, then of `second`, high byte first each.
 * `status` (1 byte) = the status byte of any frame that came back, on
 * success and failure alike; untouched when none came.
 * Reasons: the exchange reasons, STATUS (any status other than 1). */
UHF_API uint8_t UHFReadBuffer(int32_t first, int32_t second, uint8_t* status);
/* Takes one buffer frame (code 0x42, either form, either length field).
 * Sends nothing.
 * Success: 1, `status` (1 byte) = the frame's status; unless it is
 * UHF_STATUS_BUFFER_END, `record` gets `leading`, `bitCount` and
 * ceil(bitCount / 8) bytes of `data` (at most UHF_BUFFER_DATA_MAX); with it
 * the record is untouched.
 * Failure: 0, the record untouched; `status` = the frame's status when the
 * frame is a buffer frame with status bit 7 set (STATUS), else
 * UHF_STATUS_NONE (the exchange reasons; UNEXPECTED also for a frame
 * shorter than its bit count says). */
UHF_API uint8_t UHFGetBuffer(BufferRecord* record, uint8_t* status);

/* ---------------------------------------------------------------------
 * Tag memory access, one exchange each. On a tag named by its PC+EPC
 * (`pcEpc`, read UHFPcEpcLength(pcEpc[0]) bytes) or, for the Single calls,
 * on whichever single tag answers, which they then report. Passwords are
 * UHF_PASSWORD_SIZE (4) bytes, read; all zero where the tag has none.
 * `memBank` is a UHF_BANK_ number; `wordPointer` a word address 0..16383
 * (UHF_WORD_POINTER_MAX), anything else is refused; data is 2 bytes a word.
 *
 * `errorCode` (1 byte) is written on every path: the tag's error code
 * (UHF_TAG_ERROR_*, UHFTagErrorText) when the reason is UHF_FAILURE_TAG, else
 * UHF_TAG_ERROR_NONE (0xFF). Every call adds to the exchange reasons: STATUS
 * (status bit 7 set without bit 0), TAG (bits 7 and 0 set), and REFUSED for
 * a word address out of range or a request too long for one frame (see
 * UHFWriteMaxWords), nothing sent.
 * ------------------------------------------------------------------- */

/* Reads `wordCount` (1..255) words: sends code 0x13 with the password, bank,
 * word address, count and PC+EPC.
 * Success: 1, wordCount * 2 bytes to `data`. Failure: 0, `data` untouched.
 * Reasons also: REFUSED (a count of 0: that is UHFReadDataNoCnt), UNEXPECTED
 * (fewer data bytes than asked for). A module that keeps to the one-byte
 * length field answers at most UHFReadMaxWords(crc, 0) words. */
UHF_API uint8_t UHFReadData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                            uint8_t wordCount, const uint8_t* pcEpc, uint8_t* data,
                            uint8_t* errorCode);
/* Writes `wordCount` words from `data` (read, wordCount * 2 bytes): sends
 * code 0x14 with the password, bank, word address, count, data and PC+EPC,
 * at most UHFWriteMaxWords(crc, wordPointer, UHFPcEpcLength(pcEpc[0]))
 * words. After a success or a tag error it pauses 200 ms for the tag to
 * finish, then returns. Writes only `errorCode`. */
UHF_API uint8_t UHFWriteData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, const uint8_t* data,
                             uint8_t* errorCode);
/* Block-erases `wordCount` words (0 is sent as it is): code 0x15 with the
 * password, bank, word address, count and PC+EPC. Writes only `errorCode`. */
UHF_API uint8_t UHFEraseData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, uint8_t* errorCode);
/* Locks or unlocks memory areas: code 0x16 with the password, the
 * UHF_LOCK_PAYLOAD_SIZE (3) byte lock payload (read; build it with
 * UHFLockPayloadSet) and PC+EPC. Writes only `errorCode`. */
UHF_API uint8_t UHFLockMem(const uint8_t* accessPassword, const uint8_t* lockPayload,
                           const uint8_t* pcEpc, uint8_t* errorCode);
/* Kills the tag for good: code 0x17 with the kill password (4 bytes, read)
 * and PC+EPC. Writes only `errorCode`. */
UHF_API uint8_t UHFKillTag(const uint8_t* killPassword, const uint8_t* pcEpc, uint8_t* errorCode);

/* Reads `wordCount` (1..255) words from whichever tag answers: code 0x20.
 * Success: 1, wordCount * 2 bytes to `data`, the tag's PC+EPC to `pcEpc`
 * (UHF_PC_EPC_MAX) and its length to `pcEpcLength` (1 byte).
 * Failure: 0, `data`, `pcEpc` and `pcEpcLength` untouched.
 * Reasons also: REFUSED (a count of 0), UNEXPECTED (an answer shorter than
 * the data and the PC+EPC it should hold). A module that keeps to the
 * one-byte length field answers at most UHFReadMaxWords(crc, length of the
 * tag's PC+EPC) words. */
UHF_API uint8_t UHFReadDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                  int32_t wordPointer, uint8_t wordCount, uint8_t* data,
                                  uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);
/* Writes `wordCount` words from `data` (read) to whichever tag answers:
 * code 0x21, at most UHFWriteMaxWords(crc, wordPointer, 0) words; no pause.
 * Success: 1, everything the answer carries after its status byte to
 * `pcEpc`, which must hold UHF_WRITE_SINGLE_PC_EPC_MAX (124), and its length
 * to `pcEpcLength` (1 byte). Failure: 0, both untouched.
 * Reasons also: UNEXPECTED (more than 124 bytes). */
UHF_API uint8_t UHFWriteDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, const uint8_t* data,
                                   uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);
/* Erases (code 0x22), locks (code 0x23) or kills (code 0x24) whichever tag
 * answers, with the arguments of the calls above less the PC+EPC.
 * Success: 1, the tag's PC+EPC to `pcEpc` (UHF_PC_EPC_MAX); its length is
 * UHFPcEpcLength(pcEpc[0]). Failure: 0, `pcEpc` untouched.
 * Reasons also: UNEXPECTED (a block shorter than its PC says). */
UHF_API uint8_t UHFEraseDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, uint8_t* pcEpc,
                                   uint8_t* errorCode);
UHF_API uint8_t UHFLockMemSingle(const uint8_t* accessPassword, const uint8_t* lockPayload,
                                 uint8_t* pcEpc, uint8_t* errorCode);
UHF_API uint8_t UHFKillTagSingle(const uint8_t* killPassword, uint8_t* pcEpc, uint8_t* errorCode);

/* Reads from `wordPointer` to the end of the bank, on the named tag (code
 * 0x13) or whichever answers (code 0x20), with a word count of 0; the
 * answer states its own byte count and may be long (the two-byte length
 * field).
 * Success: 1, the count to `dataCount` (UHF_DATA_COUNT_SIZE, 2 bytes, high
 * byte first) and that many bytes to `data`, which must hold
 * UHF_NOCNT_DATA_MAX (2040); UHFReadDataSingleNoCnt also the tag's PC+EPC
 * to `pcEpc` (UHF_PC_EPC_MAX) and its length to `pcEpcLength` (1 byte).
 * Failure: 0, all of them untouched.
 * Reasons also: UNEXPECTED (an answer shorter than its count, or than the
 * PC+EPC after the data). */
UHF_API uint8_t UHFReadDataNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                 int32_t wordPointer, const uint8_t* pcEpc, uint8_t* dataCount,
                                 uint8_t* data, uint8_t* errorCode);
UHF_API uint8_t UHFReadDataSingleNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                       int32_t wordPointer, uint8_t* dataCount, uint8_t* data,
                                       uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);

/* ---------------------------------------------------------------------
 * Select filters: the module's table of Select records, one exchange or
 * reception each. Each call writes the module's status byte to `status` (1
 * byte), or UHF_STATUS_NONE where no usable frame arrived. The argument bytes are the module's to
 * interpret.
 * ------------------------------------------------------------------- */

/* Adds a record: sends code 0x38 with the record packed (bytes 0..5, byte
 * 6 when bit 7 of byte 5 is set, byte 7, ceil(maskBits / 8) mask bytes,
 * byte 40; the rest is not read).
 * `status` = 0 on success; the module's status when it answered this
 * request and refused (STATUS); UHF_STATUS_NONE otherwise (the exchange
 * reasons). */
UHF_API uint8_t UHFAddSelect(const SelectRecord* record, uint8_t* status);
/* Delete (code 0x39 with `argument`) and choose (code 0x3B with both) succeed
 * on status 0; query (code 0x3A with both) on status 1, after which the
 * module sends its records for UHFGetSelectReceived.
 * `status` = the status byte of any frame that came back, also one with
 * another code; UHF_STATUS_NONE when none came.
 * Reasons: the exchange reasons, STATUS. */
UHF_API uint8_t UHFDeleteSelect(uint8_t argument, uint8_t* status);
UHF_API uint8_t UHFGetSelect(uint8_t argument0, uint8_t argument1, uint8_t* status);
UHF_API uint8_t UHFChooseSelect(uint8_t argument0, uint8_t argument1, uint8_t* status);
/* Takes the next record frame after UHFGetSelect (code 0x3A, either form).
 * Sends nothing; NO_ANSWER once the module has sent them all.
 * Success: 1, `status` = 0; `record` gets bytes 0..5, byte 6 when bit 7 of
 * byte 5 is set, byte 7, the mask bytes and byte 40 (the frame byte that
 * record byte 1 names); the bytes not sent stay as they were.
 * Failure: 0, `record` untouched. For a record frame with a status other
 * than 0: STATUS, `status` = that status; with status 0 but a length byte
 * below 9: UNEXPECTED, `status` = 0; shorter than the record it announces:
 * UNEXPECTED, `status` = UHF_STATUS_NONE. No frame, or another frame: the
 * exchange reasons, `status` = UHF_STATUS_NONE. */
UHF_API uint8_t UHFGetSelectReceived(uint8_t* status, SelectRecord* record);

/* ---------------------------------------------------------------------
 * Reader handles
 *
 * The calls above drive one reader, the default one. A reader handle drives
 * any reader, and a program may hold several at once, each on its own port
 * (up to UHF_READER_MAX). A handle call works like the call of the same
 * name above on that reader only (UHFReaderGetPower like UHFGetPower, ...):
 * the same request bytes, the same judgement, the same out-parameters
 * written on the same paths. It returns the failure reason instead of 1 or 0
 * (UHF_OK = 0 on success; the reasons of the call above), and records
 * nothing for UHFLastFailure, which stays the default reader's. A handle
 * call on NULL, or on a handle that is not open, fails with
 * UHF_FAILURE_REFUSED and sends nothing. Since 1.3
 * (UHF_VERSION_NUMBER >= 10300).
 * ------------------------------------------------------------------- */

typedef struct UHFReader UHFReader;

/* How many reader handles can be open at once. */
#define UHF_READER_MAX 16

/* UHFReaderOpen's flags. */
#define UHF_READER_CRC 0x1u /* requests in the CRC form from the handshake on */

/* Opens the reader at `device`: a serial port's path ("/dev/ttyUSB0"),
 * "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (as UHFSetDevicePath takes
 * them), exclusively as UHFOpenAndConnect does, at the rate of `baudIndex`
 * (UHF_BAUD_*), with the CRC form when `flags` has UHF_READER_CRC. A module
 * that another program left inventorying is brought back first: a stop
 * (code 0x12) goes out whatever the module is doing, what it still sends
 * is read until the line stays quiet and purged, then the handshake (code
 * 0x00) runs. Blocks for the open, the stop and the handshake.
 * Success: UHF_OK, `*reader` = the handle, `*handshakeStatus` (1 byte) = 0
 * (`handshakeStatus` may be NULL), `*osError` = 0.
 * Failure: the reason, `*reader` = NULL, no port left open, `*osError` =
 * the errno for UHF_FAILURE_DEVICE, else 0 (`osError` may be NULL).
 * Reasons: REFUSED (`reader` or `device` NULL, a baud index outside 0..3,
 * an unknown flag: nothing opened), DEVICE (as UHFOpenAndConnect; EBUSY
 * also for a device this process holds open already, EMFILE when
 * UHF_READER_MAX handles are open), those of the stop and the handshake. */
UHF_API int32_t UHFReaderOpen(const char* device, int32_t baudIndex, uint32_t flags,
                              UHFReader** reader, uint8_t* handshakeStatus, int32_t* osError);
/* Stops a background inventory as UHFReaderStopInventory from another thread
 * does, then closes the port as UHFCloseAndDisconnect does and frees the
 * handle, which must not be used again. Returns the stop's reason (UHF_OK
 * when nothing ran); the handle is gone whatever it returns. From inside one
 * of this reader's callbacks: UHF_FAILURE_BUSY, and nothing happens. NULL
 * does nothing. */
UHF_API int32_t UHFReaderClose(UHFReader* reader);
/* The errno of the reader's last failed call, for UHF_FAILURE_DEVICE (0 for
 * every other reason, and before any failure); 0 for NULL. */
UHF_API int32_t UHFReaderLastOsError(const UHFReader* reader);
/* The CRC form on (`on` not 0) or off, as UHFFlagCrcOn and UHFFlafCrcOff,
 * for this reader. Sends nothing. Returns UHF_OK. */
UHF_API int32_t UHFReaderSetCrc(UHFReader* reader, uint8_t on);

/* ---------------------------------------------------------------------
 * Background inventory
 *
 * A continuous inventory that runs on a thread of the library's own, one per
 * reader, and hands every report to a callback. The module reports each tag
 * once per round and then falls silent while still running, so the library
 * runs rounds: after one receive deadline (500 ms) without a frame it calls
 * `onRoundEnd`, stops the module (code 0x12) and starts the next round at
 * once (the start request again); a module that keeps reporting is simply
 * read. While it runs, every other call on that reader fails with
 * UHF_FAILURE_BUSY and sends nothing, except UHFReaderStopInventory,
 * UHFReaderLastOsError and, from another thread, UHFReaderClose.
 * ------------------------------------------------------------------- */

typedef struct UHFInventoryCallbacks {
    /* A report: the tag's PC+EPC block (`length` bytes, valid during the
     * call only). Required. */
    void (*onTag)(void* user, const uint8_t* pcEpc, int32_t length);
    /* A round has ended: the module fell silent and is restarted. May be
     * NULL. */
    void (*onRoundEnd)(void* user);
    /* The inventory has ended, with UHF_OK after a stop or the reason it
     * ended with; no callback follows. May be NULL. */
    void (*onEnd)(void* user, int32_t reason);
    void* user; /* passed to every callback */
} UHFInventoryCallbacks;

/* Starts the continuous inventory as UHFReaderInventory does (code 0x10, or
 * 0x11 with `argument` when `withArgument` is not 0), on the calling thread,
 * and once the module has acknowledged it, reads its reports on the
 * library's thread: `onTag` for each, in order. `*callbacks` is copied. The
 * callbacks run on that thread, one at a time; each may call
 * UHFReaderStopInventory and UHFReaderLastOsError on this reader, and any
 * call on other readers.
 * Returns UHF_OK with the inventory running; else the reason, with nothing
 * running: REFUSED (`callbacks` or `onTag` NULL), BUSY (one runs already, or
 * called from one of this reader's callbacks), DEVICE (no thread could be
 * started, or the port cannot be woken), the reasons of UHFReaderInventory.
 * An inventory that ends by itself (a lost reader: DEVICE, a restart that
 * fails: its reason) calls `onEnd` with the reason and leaves the reader
 * idle; UHFReaderLastOsError then gives the errno of a DEVICE end. */
UHF_API int32_t UHFReaderStartInventory(UHFReader* reader, uint8_t withArgument, uint8_t argument,
                                        const UHFInventoryCallbacks* callbacks);
/* Stops the background inventory: sends the stop (code 0x12), hands the
 * reports that arrive ahead of its answer to `onTag`, then calls `onEnd`.
 * A module that never acknowledges the stop (a few attempts, about 3 s)
 * ends it with UHF_FAILURE_NO_ANSWER.
 * From another thread: returns once `onEnd` has returned, with the reason
 * the inventory ended with (UHF_OK: stopped; the reason of an inventory that
 * had ended by itself and was not stopped yet). From inside one of this
 * reader's callbacks: returns UHF_OK at once, and `onEnd` follows when the
 * callback has returned. UHF_OK when no inventory runs. */
UHF_API int32_t UHFReaderStopInventory(UHFReader* reader);

/* Settings. */
UHF_API int32_t UHFReaderGetPower(UHFReader* reader, uint8_t* power);
UHF_API int32_t UHFReaderSetPower(UHFReader* reader, uint8_t power);
UHF_API int32_t UHFReaderGetFrequency(UHFReader* reader, uint8_t* plan, uint8_t* field1,
                                      uint8_t* field2, uint8_t* field4, uint8_t* field5,
                                      uint8_t* field6);
UHF_API int32_t UHFReaderSetFrequency(UHFReader* reader, uint8_t plan, uint8_t field1,
                                      const uint8_t* field2, uint8_t field4, uint8_t field5,
                                      uint8_t field6);
UHF_API int32_t UHFReaderSetFrequency_EX(UHFReader* reader, uint8_t plan);
UHF_API int32_t UHFReaderGetVersion(UHFReader* reader, uint8_t* version, uint8_t* revision);
UHF_API int32_t UHFReaderReadCommand(UHFReader* reader, uint8_t* command);
UHF_API int32_t UHFReaderReadStatus(UHFReader* reader, uint8_t* status);

/* Inventory, in the foreground. */
UHF_API int32_t UHFReaderInventory(UHFReader* reader, uint8_t withArgument, uint8_t argument);
UHF_API int32_t UHFReaderGetReceived(UHFReader* reader, int32_t* pcEpcLength, uint8_t* pcEpc);
UHF_API int32_t UHFReaderStopGet(UHFReader* reader);
UHF_API int32_t UHFReaderInventorySingle(UHFReader* reader, uint8_t* pcEpcLength, uint8_t* pcEpc);

/* Buffered inventory. */
UHF_API int32_t UHFReaderInventoryAdvanced(UHFReader* reader, uint8_t argument0, uint8_t argument1,
                                           uint8_t argument2, uint8_t argument3);
UHF_API int32_t UHFReaderGetInventoryAdvancedStatus(UHFReader* reader, uint8_t* status,
                                                    int32_t* value);
UHF_API int32_t UHFReaderReadBuffer(UHFReader* reader, int32_t first, int32_t second,
                                    uint8_t* status);
UHF_API int32_t UHFReaderGetBuffer(UHFReader* reader, BufferRecord* record, uint8_t* status);

/* Tag access. */
UHF_API int32_t UHFReaderReadData(UHFReader* reader, const uint8_t* accessPassword,
                                  uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                  const uint8_t* pcEpc, uint8_t* data, uint8_t* errorCode);
UHF_API int32_t UHFReaderWriteData(UHFReader* reader, const uint8_t* accessPassword,
                                   uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                   const uint8_t* pcEpc, const uint8_t* data,
                                   uint8_t* errorCode);
UHF_API int32_t UHFReaderEraseData(UHFReader* reader, const uint8_t* accessPassword,
                                   uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                   const uint8_t* pcEpc, uint8_t* errorCode);
UHF_API int32_t UHFReaderLockMem(UHFReader* reader, const uint8_t* accessPassword,
                                 const uint8_t* lockPayload, const uint8_t* pcEpc,
                                 uint8_t* errorCode);
UHF_API int32_t UHFReaderKillTag(UHFReader* reader, const uint8_t* killPassword,
                                 const uint8_t* pcEpc, uint8_t* errorCode);
UHF_API int32_t UHFReaderReadDataSingle(UHFReader* reader, const uint8_t* accessPassword,
                                        uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                        uint8_t* data, uint8_t* pcEpc, uint8_t* pcEpcLength,
                                        uint8_t* errorCode);
UHF_API int32_t UHFReaderWriteDataSingle(UHFReader* reader, const uint8_t* accessPassword,
                                         uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                         const uint8_t* data, uint8_t* pcEpc,
                                         uint8_t* pcEpcLength, uint8_t* errorCode);
UHF_API int32_t UHFReaderEraseDataSingle(UHFReader* reader, const uint8_t* accessPassword,
                                         uint8_t memBank, int32_t wordPointer, uint8_t wordCount,
                                         uint8_t* pcEpc, uint8_t* errorCode);
UHF_API int32_t UHFReaderLockMemSingle(UHFReader* reader, const uint8_t* accessPassword,
                                       const uint8_t* lockPayload, uint8_t* pcEpc,
                                       uint8_t* errorCode);
UHF_API int32_t UHFReaderKillTagSingle(UHFReader* reader, const uint8_t* killPassword,
                                       uint8_t* pcEpc, uint8_t* errorCode);
UHF_API int32_t UHFReaderReadDataNoCnt(UHFReader* reader, const uint8_t* accessPassword,
                                       uint8_t memBank, int32_t wordPointer,
                                       const uint8_t* pcEpc, uint8_t* dataCount, uint8_t* data,
                                       uint8_t* errorCode);
UHF_API int32_t UHFReaderReadDataSingleNoCnt(UHFReader* reader, const uint8_t* accessPassword,
                                             uint8_t memBank, int32_t wordPointer,
                                             uint8_t* dataCount, uint8_t* data, uint8_t* pcEpc,
                                             uint8_t* pcEpcLength, uint8_t* errorCode);

/* Select filters. */
UHF_API int32_t UHFReaderAddSelect(UHFReader* reader, const SelectRecord* record, uint8_t* status);
UHF_API int32_t UHFReaderDeleteSelect(UHFReader* reader, uint8_t argument, uint8_t* status);
UHF_API int32_t UHFReaderGetSelect(UHFReader* reader, uint8_t argument0, uint8_t argument1,
                                   uint8_t* status);
UHF_API int32_t UHFReaderChooseSelect(UHFReader* reader, uint8_t argument0, uint8_t argument1,
                                      uint8_t* status);
UHF_API int32_t UHFReaderGetSelectReceived(UHFReader* reader, uint8_t* status,
                                           SelectRecord* record);

#ifdef __cplusplus
}
#endif

#endif /* UHF_H */
