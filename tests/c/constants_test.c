/* The header's named values, sizes and helpers, compiled as strict C99 (and,
 * through constants_test.cpp, as C++) with every warning an error: each
 * value against the number the interface defines, each helper on the cases
 * that matter. It also runs, and exits non-zero naming the first mismatch.
 *
 * check_header_names.cmake makes sure that every UHF_ name and helper the
 * header defines is used here. */
#include <stdio.h>
#include <string.h>

#include "uhf.h"

static int g_failures = 0;

#define EXPECT_EQ(actual, expected)                                                 \
    do {                                                                            \
        if ((long)(actual) != (long)(expected)) {                                   \
            printf("%s:%d: %s is %ld, expected %ld\n", __FILE__, __LINE__, #actual, \
                   (long)(actual), (long)(expected));                               \
            ++g_failures;                                                           \
        }                                                                           \
    } while (0)

static void CheckNamedValues(void) {
    EXPECT_EQ(UHF_BAUD_9600, 0);
    EXPECT_EQ(UHF_BAUD_19200, 1);
    EXPECT_EQ(UHF_BAUD_57600, 2);
    EXPECT_EQ(UHF_BAUD_115200, 3);

    EXPECT_EQ(UHF_BANK_RESERVED, 0);
    EXPECT_EQ(UHF_BANK_EPC, 1);
    EXPECT_EQ(UHF_BANK_TID, 2);
    EXPECT_EQ(UHF_BANK_USER, 3);

    EXPECT_EQ(UHF_FREQUENCY_PRESET_0, 0);
    EXPECT_EQ(UHF_FREQUENCY_PRESET_1, 1);
    EXPECT_EQ(UHF_FREQUENCY_PRESET_2, 2);
    EXPECT_EQ(UHF_FREQUENCY_PRESET_3, 3);
    EXPECT_EQ(UHF_FREQUENCY_PRESET_COUNT, 4);

    EXPECT_EQ(UHF_LINE_COUNT, 16);
    EXPECT_EQ(UHF_LINE_OFF, 0);
    EXPECT_EQ(UHF_LINE_ON, 1);
    EXPECT_EQ(UHF_LINE_MODULE_SUPPLY, 1);
    EXPECT_EQ(UHF_LINE_MODULE_ENABLE, 0);
    EXPECT_EQ(UHF_CHANNEL_COUNT, 4);
    EXPECT_EQ(UHF_CHANNEL_MODULE, 1);

    EXPECT_EQ(UHF_STATUS_OK, 0x00);
    EXPECT_EQ(UHF_STATUS_ACK, 0x01);
    EXPECT_EQ(UHF_STATUS_ERROR, 0x80);
    EXPECT_EQ(UHF_STATUS_TAG_ERROR, 0x81);
    EXPECT_EQ(UHF_STATUS_TAG_ERROR, UHF_STATUS_ERROR | UHF_STATUS_ACK);
    EXPECT_EQ(UHF_STATUS_BUFFER_END, 0x03);
    EXPECT_EQ(UHF_STATUS_NONE, 0xFF);

    EXPECT_EQ(UHF_TAG_ERROR_OTHER, 0x00);
    EXPECT_EQ(UHF_TAG_ERROR_NOT_SUPPORTED, 0x01);
    EXPECT_EQ(UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES, 0x02);
    EXPECT_EQ(UHF_TAG_ERROR_MEMORY_OVERRUN, 0x03);
    EXPECT_EQ(UHF_TAG_ERROR_MEMORY_LOCKED, 0x04);
    EXPECT_EQ(UHF_TAG_ERROR_CRYPTO_SUITE, 0x05);
    EXPECT_EQ(UHF_TAG_ERROR_NOT_ENCAPSULATED, 0x06);
    EXPECT_EQ(UHF_TAG_ERROR_RESPONSE_BUFFER_OVERFLOW, 0x07);
    EXPECT_EQ(UHF_TAG_ERROR_SECURITY_TIMEOUT, 0x08);
    EXPECT_EQ(UHF_TAG_ERROR_INSUFFICIENT_POWER, 0x0B);
    EXPECT_EQ(UHF_TAG_ERROR_NON_SPECIFIC, 0x0F);
    EXPECT_EQ(UHF_TAG_ERROR_NONE, 0xFF);

    EXPECT_EQ(UHF_LOCK_KILL_PASSWORD, 0);
    EXPECT_EQ(UHF_LOCK_ACCESS_PASSWORD, 1);
    EXPECT_EQ(UHF_LOCK_EPC, 2);
    EXPECT_EQ(UHF_LOCK_TID, 3);
    EXPECT_EQ(UHF_LOCK_USER, 4);
    EXPECT_EQ(UHF_LOCK_OPEN, 0);
    EXPECT_EQ(UHF_LOCK_PERMA_OPEN, 1);
    EXPECT_EQ(UHF_LOCK_SECURED, 2);
    EXPECT_EQ(UHF_LOCK_PERMA_LOCKED, 3);
}

static void CheckFailureReasons(void) {
    EXPECT_EQ(UHF_OK, 0);
    EXPECT_EQ(UHF_FAILURE_NOT_CONNECTED, 1);
    EXPECT_EQ(UHF_FAILURE_DEVICE, 2);
    EXPECT_EQ(UHF_FAILURE_REFUSED, 3);
    EXPECT_EQ(UHF_FAILURE_NO_ANSWER, 4);
    EXPECT_EQ(UHF_FAILURE_BAD_FRAME, 5);
    EXPECT_EQ(UHF_FAILURE_UNEXPECTED, 6);
    EXPECT_EQ(UHF_FAILURE_STATUS, 7);
    EXPECT_EQ(UHF_FAILURE_TAG, 8);
    EXPECT_EQ(UHF_FAILURE_BUSY, 9);
    EXPECT_EQ(UHF_READER_CRC, 1u);
    EXPECT_EQ(UHF_READER_MAX, 16);

    /* The calls beside the operations, as a C caller makes them. */
    UHFFlagCrcOn();
    UHFFlafCrcOff();
    EXPECT_EQ(UHFLastFailure(), UHF_OK);
    EXPECT_EQ(UHFLastOsError(), 0);
    EXPECT_EQ(UHFFailureText(UHF_FAILURE_DEVICE) != NULL, 1);
    EXPECT_EQ(UHFTagErrorText(UHF_TAG_ERROR_MEMORY_LOCKED) != NULL, 1);
    EXPECT_EQ(UHFSetDevicePath("COM4:", NULL), 1);
}

static void CheckSizes(void) {
    EXPECT_EQ(UHF_PASSWORD_SIZE, 4);
    EXPECT_EQ(UHF_LOCK_PAYLOAD_SIZE, 3);
    EXPECT_EQ(UHF_PC_EPC_MAX, 64);
    EXPECT_EQ(UHF_WRITE_SINGLE_PC_EPC_MAX, 124);
    EXPECT_EQ(UHF_NOCNT_DATA_MAX, 2040);
    EXPECT_EQ(UHF_BUFFER_DATA_MAX, 2040);
    EXPECT_EQ(UHF_DATA_COUNT_SIZE, 2);
    EXPECT_EQ(UHF_FIRMWARE_VERSION_SIZE, 6);
    EXPECT_EQ(UHF_FIRMWARE_REVISION_SIZE, 3);
    EXPECT_EQ(UHF_WORD_POINTER_MAX, 16383);
    EXPECT_EQ(UHF_EPC_URI_MAX, 146);

    EXPECT_EQ(sizeof(FrequencyRecord), UHF_FREQUENCY_RECORD_SIZE);
    EXPECT_EQ(sizeof(((FrequencyRecord*)0)->field2), UHF_FREQUENCY_FIELD2_SIZE);
    EXPECT_EQ(sizeof(SelectRecord), UHF_SELECT_RECORD_SIZE);
    EXPECT_EQ(sizeof(((SelectRecord*)0)->mask), UHF_SELECT_MASK_MAX);
    EXPECT_EQ(sizeof(((BufferRecord*)0)->data), UHF_BUFFER_DATA_MAX);
}

static void CheckVersion(void) {
    /* The expected values come from the CMake project, as the test is built. */
    EXPECT_EQ(UHF_VERSION_MAJOR, EXPECTED_VERSION_MAJOR);
    EXPECT_EQ(UHF_VERSION_MINOR, EXPECTED_VERSION_MINOR);
    EXPECT_EQ(UHF_VERSION_PATCH, EXPECTED_VERSION_PATCH);
    EXPECT_EQ(UHF_VERSION_NUMBER, EXPECTED_VERSION_MAJOR * 10000 + EXPECTED_VERSION_MINOR * 100 +
                                      EXPECTED_VERSION_PATCH);
    if (strcmp(UHF_VERSION_STRING, EXPECTED_VERSION_STRING) != 0) {
        printf("UHF_VERSION_STRING is \"%s\", expected \"%s\"\n", UHF_VERSION_STRING,
               EXPECTED_VERSION_STRING);
        ++g_failures;
    }
#if UHF_VERSION_NUMBER < 10000
#error "UHF_VERSION_NUMBER must serve in #if"
#endif
}

static void CheckPcEpcLength(void) {
    EXPECT_EQ(UHFPcEpcLength(0x00), 2);
    EXPECT_EQ(UHFPcEpcLength(0x07), 2);
    EXPECT_EQ(UHFPcEpcLength(0x08), 4);
    EXPECT_EQ(UHFPcEpcLength(0x30), 14); /* a 96-bit EPC */
    EXPECT_EQ(UHFPcEpcLength(0x34), 14); /* the low bits of the PC do not count */
    EXPECT_EQ(UHFPcEpcLength(0xF8), UHF_PC_EPC_MAX);
    EXPECT_EQ(UHFPcEpcLength(0xFF), UHF_PC_EPC_MAX);
}

static void CheckWordLimits(void) {
    EXPECT_EQ(UHFWordPointerLength(0), 1);
    EXPECT_EQ(UHFWordPointerLength(127), 1);
    EXPECT_EQ(UHFWordPointerLength(128), 2);
    EXPECT_EQ(UHFWordPointerLength(UHF_WORD_POINTER_MAX), 2);

    /* Counted reads: the answer's one-byte length field holds the length
     * byte, code, status, the data and (single) the PC+EPC, plus the CRC. */
    EXPECT_EQ(UHFReadMaxWords(0, 0), 62);
    EXPECT_EQ(UHFReadMaxWords(1, 0), 61);
    EXPECT_EQ(UHFReadMaxWords(0, 14), 55);
    EXPECT_EQ(UHFReadMaxWords(1, 14), 54);
    EXPECT_EQ(UHFReadMaxWords(1, UHF_PC_EPC_MAX), 29);

    /* Writes by EPC with a 96-bit EPC, and single writes. */
    EXPECT_EQ(UHFWriteMaxWords(0, 0, 14), 52);
    EXPECT_EQ(UHFWriteMaxWords(0, 128, 14), 51);
    EXPECT_EQ(UHFWriteMaxWords(1, 127, 14), 51);
    EXPECT_EQ(UHFWriteMaxWords(1, 200, 14), 50);
    EXPECT_EQ(UHFWriteMaxWords(0, 0, 0), 59);
    EXPECT_EQ(UHFWriteMaxWords(0, 200, 0), 58);
    EXPECT_EQ(UHFWriteMaxWords(1, 0, 0), 58);
    EXPECT_EQ(UHFWriteMaxWords(1, UHF_WORD_POINTER_MAX, 0), 57);
    EXPECT_EQ(UHFWriteMaxWords(1, 200, UHF_PC_EPC_MAX), 25);
    /* A word address no request can carry leaves no room at all. */
    EXPECT_EQ(UHFWriteMaxWords(0, -1, 14), 0);
    EXPECT_EQ(UHFWriteMaxWords(0, UHF_WORD_POINTER_MAX + 1, 14), 0);
}

static long Payload(const uint8_t* p) {
    return (long)p[0] << 16 | (long)p[1] << 8 | p[2];
}

static void CheckLockPayload(void) {
    uint8_t payload[UHF_LOCK_PAYLOAD_SIZE] = {0, 0, 0};
    /* Mask bits 19..10 and action bits 9..0, two per area, kill password first. */
    UHFLockPayloadSet(payload, UHF_LOCK_USER, UHF_LOCK_SECURED);
    EXPECT_EQ(Payload(payload), 0x000C02);
    UHFLockPayloadSet(payload, UHF_LOCK_ACCESS_PASSWORD, UHF_LOCK_SECURED);
    EXPECT_EQ(Payload(payload), 0x030C82);
    /* Setting an area again replaces its action and keeps the others. */
    UHFLockPayloadSet(payload, UHF_LOCK_USER, UHF_LOCK_PERMA_OPEN);
    EXPECT_EQ(Payload(payload), 0x030C81);
    /* Out-of-range areas and actions change nothing. */
    UHFLockPayloadSet(payload, UHF_LOCK_USER + 1, UHF_LOCK_OPEN);
    UHFLockPayloadSet(payload, UHF_LOCK_EPC, UHF_LOCK_PERMA_LOCKED + 1);
    EXPECT_EQ(Payload(payload), 0x030C81);

    memset(payload, 0, sizeof payload);
    UHFLockPayloadSet(payload, UHF_LOCK_KILL_PASSWORD, UHF_LOCK_PERMA_LOCKED);
    EXPECT_EQ(Payload(payload), 0x0C0300);
    memset(payload, 0, sizeof payload);
    UHFLockPayloadSet(payload, UHF_LOCK_EPC, UHF_LOCK_OPEN);
    UHFLockPayloadSet(payload, UHF_LOCK_TID, UHF_LOCK_PERMA_LOCKED);
    EXPECT_EQ(Payload(payload), 0x00F00C);
}

int main(void) {
    CheckNamedValues();
    CheckFailureReasons();
    CheckSizes();
    CheckVersion();
    CheckPcEpcLength();
    CheckWordLimits();
    CheckLockPayload();
    return g_failures == 0 ? 0 : 1;
}
