/* Compiles as C99 against the public header and links the library. */
#include <stddef.h>
#include <stdio.h>

#include "uhf.h"

typedef char select_record_is_41_bytes[sizeof(SelectRecord) == 41 ? 1 : -1];
typedef char frequency_record_is_7_bytes[sizeof(FrequencyRecord) == 7 ? 1 : -1];
typedef char buffer_data_at_8[offsetof(BufferRecord, data) == 8 ? 1 : -1];

int main(void) {
    uint8_t status = 0xEE;
    UHFFlafCrcOff();
    /* A baud index outside the table never connects nor writes the status. */
    if (UHFOpenAndConnect(4, &status) != 0 || status != 0xEE) {
        puts("UHFOpenAndConnect accepted baud index 4");
        return 1;
    }
    UHFCloseAndDisconnect();
    return 0;
}
