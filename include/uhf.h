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

#if defined(UHF_BUILDING_LIBRARY) && defined(__GNUC__)
#define UHF_API __attribute__((visibility("default")))
#else
#define UHF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Records that cross the boundary
 * ------------------------------------------------------------------- */

/* A tag's PC word followed by its EPC: (pcEpc[0] >> 3) * 2 + 2 bytes, 2..64. */
#define UHF_PC_EPC_MAX 64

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
    uint8_t mask[32];   /* bytes 8..39: the first ceil(maskBits / 8) are used */
    uint8_t trailing;   /* byte 40 */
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
