/*
 * libuhf: a C interface to a serial-attached UHF RFID reader module for
 * EPC Class-1 Generation-2 tags.
 *
 * Every operation that exchanges frames with the module returns a result
 * byte: 1 for success, 0 for failure. Module status and error bytes come back
 * through out-parameters. All bytes (passwords, PC and EPC, data words,
 * records) travel in wire order. The library keeps no state beyond the open
 * port, the CRC mode switch and the state of the I/O lines; it must not be
 * entered from two threads at once.
 *
 * The header compiles as C99 and as C++.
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
/* The status the zero rule asks for. */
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

/* The module's frequency settings, seven bytes in wire order. */
typedef struct FrequencyRecord {
    uint8_t plan;      /* byte 0: the plan number of a preset */
    uint8_t field1;    /* byte 1 */
    uint8_t field2[2]; /* bytes 2 and 3, a pair kept in wire order */
    uint8_t field4;    /* byte 4 */
    uint8_t field5;    /* byte 5 */
    uint8_t field6;    /* byte 6 */
} FrequencyRecord;

/* One entry of the module's Select table, 41 bytes. */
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
 * so that the tag changes it, and its two action bits (an UHF_LOCK_ action).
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

/* Every exported call except the four queries below records why it failed,
 * or UHF_OK when it succeeded, for UHFLastFailure to tell (since 1.1: test
 * UHF_VERSION_NUMBER >= 10100). */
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
    UHF_FAILURE_TAG = 8         /* the tag reported an error; its code is in `errorCode` */
};

/* Why the last call failed; UHF_OK after a success. */
UHF_API int32_t UHFLastFailure(void);
/* The errno of the system call that failed, for UHF_FAILURE_DEVICE (ENOENT
 * no such device, EACCES no permission, EBUSY held by another opener, ENOTTY
 * not a terminal, or for the driver not a FIFO or character device,
 * ENAMETOOLONG a path longer than PATH_MAX); 0 for every other reason. */
UHF_API int32_t UHFLastOsError(void);
/* A short English text for a failure reason; never NULL, also for values
 * that are not reasons. */
UHF_API const char* UHFFailureText(int32_t failure);
/* The Gen-2 meaning of a tag's error code ("memory overrun", ...); never
 * NULL, also for codes Gen-2 does not define. */
UHF_API const char* UHFTagErrorText(uint8_t errorCode);

/* Makes the device name "COM4:" (the reader's serial port) or "MIO1:" (the
 * I/O control driver) resolve to `path` from the next open on, ahead of
 * the environment (UHF_DEVICE_COM4, UHF_DEVICE_MIO1) and the default
 * (/dev/ttyS3, /dev/mio1); NULL goes back to those. The path is copied.
 * Returns 1, or 0 changing nothing (UHF_FAILURE_REFUSED) for another name, an
 * empty path or a path longer than PATH_MAX - 1 bytes. An open port stays as
 * it is until it is closed. */
UHF_API uint8_t UHFSetDevicePath(const char* name, const char* path);

/* ---------------------------------------------------------------------
 * Connection and CRC form
 * ------------------------------------------------------------------- */

/* Opens the reader's serial port ("COM4:") at 9600, 19200, 57600 or 115200
 * baud (index 0..3) and checks that the module answers the handshake.
 * `handshakeStatus` is written only on success. */
UHF_API uint8_t UHFOpenAndConnect(uint8_t baudIndex, uint8_t* handshakeStatus);
UHF_API void UHFCloseAndDisconnect(void);
/* Requests built afterwards carry a CRC-16 (on) or not (off). */
UHF_API void UHFFlagCrcOn(void);
UHF_API void UHFFlafCrcOff(void);

/* ---------------------------------------------------------------------
 * Module power and I/O lines ("MIO1:")
 * ------------------------------------------------------------------- */

UHF_API void SerialPortControl_Ex(uint8_t line, uint8_t state);
UHF_API void SerialPortSwitch_Ex(uint8_t channel);
UHF_API void UHFInit(void);
UHF_API void UHFFree(void);

/* ---------------------------------------------------------------------
 * Reader settings
 * ------------------------------------------------------------------- */

UHF_API uint8_t UHFGetPower(uint8_t* power);
UHF_API uint8_t UHFSetPower(uint8_t power);

UHF_API uint8_t UHFGetFrequency(uint8_t* plan, uint8_t* field1, uint8_t* field2, uint8_t* field4,
                                uint8_t* field5, uint8_t* field6);
UHF_API uint8_t UHFSetFrequency(uint8_t plan, uint8_t field1, const uint8_t* field2, uint8_t field4,
                                uint8_t field5, uint8_t field6);
/* Writes one of the four preset frequency records (plan 0..3). */
UHF_API uint8_t UHFSetFrequency_EX(uint8_t plan);

UHF_API uint8_t UHFGetVersion(uint8_t* version, uint8_t* revision);
UHF_API uint8_t UHFReadCommand(uint8_t* command);
UHF_API uint8_t UHFReadStatus(uint8_t* status);

/* ---------------------------------------------------------------------
 * Inventory
 * ------------------------------------------------------------------- */

UHF_API uint8_t UHFInventory(uint8_t withArgument, uint8_t argument);
UHF_API uint8_t UHFGetReceived(int32_t* pcEpcLength, uint8_t* pcEpc);
UHF_API uint8_t UHFStopGet(void);
UHF_API uint8_t UHFInventorySingle(uint8_t* pcEpcLength, uint8_t* pcEpc);

UHF_API uint8_t UHFInventoryAdvanced(uint8_t argument0, uint8_t argument1, uint8_t argument2,
                                     uint8_t argument3);
UHF_API uint8_t UHFGetInventoryAdvancedStatus(uint8_t* status, int32_t* value);
UHF_API uint8_t UHFReadBuffer(int32_t first, int32_t second, uint8_t* status);
UHF_API uint8_t UHFGetBuffer(BufferRecord* record, uint8_t* status);

/* ---------------------------------------------------------------------
 * Tag memory access. `errorCode` is written on every path: the module's
 * error code on a tag error, 0xFF otherwise.
 * ------------------------------------------------------------------- */

UHF_API uint8_t UHFReadData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                            uint8_t wordCount, const uint8_t* pcEpc, uint8_t* data,
                            uint8_t* errorCode);
UHF_API uint8_t UHFWriteData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, const uint8_t* data,
                             uint8_t* errorCode);
UHF_API uint8_t UHFEraseData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, uint8_t* errorCode);
UHF_API uint8_t UHFLockMem(const uint8_t* accessPassword, const uint8_t* lockPayload,
                           const uint8_t* pcEpc, uint8_t* errorCode);
UHF_API uint8_t UHFKillTag(const uint8_t* killPassword, const uint8_t* pcEpc, uint8_t* errorCode);

UHF_API uint8_t UHFReadDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                  int32_t wordPointer, uint8_t wordCount, uint8_t* data,
                                  uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);
/* `pcEpc` must hold 124 bytes: the reported block's length comes from the answer. */
UHF_API uint8_t UHFWriteDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, const uint8_t* data,
                                   uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);
UHF_API uint8_t UHFEraseDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, uint8_t* pcEpc,
                                   uint8_t* errorCode);
UHF_API uint8_t UHFLockMemSingle(const uint8_t* accessPassword, const uint8_t* lockPayload,
                                 uint8_t* pcEpc, uint8_t* errorCode);
UHF_API uint8_t UHFKillTagSingle(const uint8_t* killPassword, uint8_t* pcEpc, uint8_t* errorCode);

/* Reads every word from `wordPointer` to the end of the bank. `dataCount`
 * receives the byte count, high byte first; `data` must hold 2040 bytes. */
UHF_API uint8_t UHFReadDataNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                 int32_t wordPointer, const uint8_t* pcEpc, uint8_t* dataCount,
                                 uint8_t* data, uint8_t* errorCode);
UHF_API uint8_t UHFReadDataSingleNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                       int32_t wordPointer, uint8_t* dataCount, uint8_t* data,
                                       uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode);

/* ---------------------------------------------------------------------
 * Select filters. Every operation writes the module's status byte, or
 * 0xFF where no usable frame arrived, to `status`.
 * ------------------------------------------------------------------- */

UHF_API uint8_t UHFAddSelect(const SelectRecord* record, uint8_t* status);
UHF_API uint8_t UHFDeleteSelect(uint8_t argument, uint8_t* status);
UHF_API uint8_t UHFGetSelect(uint8_t argument0, uint8_t argument1, uint8_t* status);
UHF_API uint8_t UHFGetSelectReceived(uint8_t* status, SelectRecord* record);
UHF_API uint8_t UHFChooseSelect(uint8_t argument0, uint8_t argument1, uint8_t* status);

#ifdef __cplusplus
}
#endif

#endif /* UHF_H */
