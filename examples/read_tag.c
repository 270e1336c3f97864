/* Finds one tag and reads its TID (who made the chip, and its serial
 * number) and its whole user memory.
 *
 *     read_tag [DEVICE]
 *
 * Build: cc read_tag.c $(pkg-config --cflags --libs uhf) -o read_tag */
#include <stdio.h>
#include <uhf.h>

static int Failed(const char* call) {
    fprintf(stderr, "%s failed: %s\n", call, UHFFailureText(UHFLastFailure()));
    return 1;
}

/* Reads `bank` from word 0 to its end and prints it as hexadecimal words. */
static int ReadBank(const uint8_t* pcEpc, uint8_t bank, const char* name) {
    static const uint8_t password[UHF_PASSWORD_SIZE] = {0, 0, 0, 0};
    uint8_t count[UHF_DATA_COUNT_SIZE];
    static uint8_t data[UHF_NOCNT_DATA_MAX];
    uint8_t errorCode;
    int bytes, i;

    if (!UHFReadDataNoCnt(password, bank, 0, pcEpc, count, data, &errorCode)) {
        if (UHFLastFailure() == UHF_FAILURE_TAG)
            fprintf(stderr, "%s: the tag says %s\n", name, UHFTagErrorText(errorCode));
        return Failed("UHFReadDataNoCnt");
    }
    bytes = count[0] << 8 | count[1];
    printf("%s (%d words):", name, bytes / 2);
    for (i = 0; i + 1 < bytes; i += 2) printf(" %02X%02X", data[i], data[i + 1]);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    uint8_t status, length;
    uint8_t pcEpc[UHF_PC_EPC_MAX];
    int failed;

    if (argc > 1 && !UHFSetDevicePath("COM4:", argv[1])) return Failed("UHFSetDevicePath");
    UHFInit();
    if (!UHFOpenAndConnect(UHF_BAUD_115200, &status)) return Failed("UHFOpenAndConnect");

    /* The tag is named to the reads by its PC and EPC, as the inventory
     * reported them. */
    if (!UHFInventorySingle(&length, pcEpc)) {
        UHFCloseAndDisconnect();
        return Failed("UHFInventorySingle");
    }
    failed = ReadBank(pcEpc, UHF_BANK_TID, "TID") || ReadBank(pcEpc, UHF_BANK_USER, "user");

    UHFCloseAndDisconnect();
    UHFFree();
    return failed;
}
