/* Compiles as C99 against the public header and links the library. The
 * header comes first, so that it must stand on its own, and every
 * declaration in it must be a full prototype. */
#define _POSIX_C_SOURCE 200112L /* setenv, for the program only */
#if defined(__GNUC__)
#pragma GCC diagnostic error "-Wstrict-prototypes"
#endif
#if defined(__GNUC__) && !defined(__clang__) /* GCC's own warning; Clang has none */
#pragma GCC diagnostic error "-Wold-style-declaration"
#endif
/* clang-format off */
#include "uhf.h"
/* clang-format on */

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef char select_record_is_41_bytes[sizeof(SelectRecord) == 41 ? 1 : -1];
typedef char frequency_record_is_7_bytes[sizeof(FrequencyRecord) == 7 ? 1 : -1];
typedef char buffer_data_at_8[offsetof(BufferRecord, data) == 8 ? 1 : -1];

int main(void) {
    uint8_t status = 0xEE;
    /* Whatever the machine has at the default paths stays untouched. */
    setenv("UHF_DEVICE_COM4", "/nonexistent/uhf-com4", 1);
    setenv("UHF_DEVICE_MIO1", "/nonexistent/uhf-mio1", 1);
    UHFFlafCrcOff();
    /* A baud index outside the table never connects nor writes the status. */
    if (UHFOpenAndConnect(4, &status) != 0 || status != 0xEE) {
        puts("UHFOpenAndConnect accepted baud index 4");
        return 1;
    }
    /* Nor does a missing device. */
    if (UHFOpenAndConnect(0, &status) != 0 || status != 0xEE) {
        puts("UHFOpenAndConnect connected to a missing device");
        return 1;
    }
    UHFCloseAndDisconnect();

    /* Reader settings: without a port every query fails and writes nothing. */
    {
        uint8_t bytes[9] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const uint8_t pair[2] = {0x69, 0x05};
        size_t i;
        if (UHFGetPower(&bytes[0]) != 0 || UHFSetPower(0x1E) != 0 ||
            UHFGetFrequency(&bytes[0], &bytes[1], &bytes[2], &bytes[4], &bytes[5], &bytes[6]) !=
                0 ||
            UHFSetFrequency(0, 1, pair, 0x10, 2, 0) != 0 || UHFSetFrequency_EX(0) != 0 ||
            UHFSetFrequency_EX(4) != 0 || UHFGetVersion(&bytes[0], &bytes[6]) != 0 ||
            UHFReadCommand(&bytes[0]) != 0 || UHFReadStatus(&bytes[0]) != 0) {
            puts("a settings operation succeeded without a port");
            return 1;
        }
        for (i = 0; i < sizeof bytes; ++i) {
            if (bytes[i] != 0xEE) {
                puts("a settings operation wrote an out-parameter without a port");
                return 1;
            }
        }
    }

    /* I/O lines and the power sequences: with no driver at its path every
     * call returns normally. */
    SerialPortControl_Ex(16, 1);
    SerialPortControl_Ex(0, 2);
    SerialPortControl_Ex(3, 1);
    SerialPortSwitch_Ex(4);
    SerialPortSwitch_Ex(1);
    UHFInit();
    UHFFree();

    /* A tag's URI, from C. */
    {
        const uint8_t pcEpc[14] = {0x30, 0x00, 0x30, 0x74, 0x25, 0x7B, 0xF7,
                                   0x19, 0x4E, 0x40, 0x00, 0x00, 0x1A, 0x85};
        char uri[UHF_EPC_URI_MAX];
        const int32_t n = UHFEpcToUri(pcEpc, (int32_t)sizeof pcEpc, uri, (int32_t)sizeof uri);
        if (n != 36 || strcmp(uri, "urn:epc:id:sgtin:0614141.812345.6789") != 0) {
            puts("UHFEpcToUri gave no SGTIN-96 URI");
            return 1;
        }
    }
    return 0;
}
