/* Prints every tag the reader sees in one inventory round: its PC and EPC.
 *
 *     inventory [DEVICE]
 *
 * DEVICE is the reader's serial port (/dev/ttyUSB0, ...); without it the
 * library's own choice holds (UHF_DEVICE_COM4, else /dev/ttyS3).
 *
 * Build: cc inventory.c $(pkg-config --cflags --libs uhf) -o inventory */
#include <stdio.h>
#include <uhf.h>

/* Says which call failed and why, on stderr. */
static int Failed(const char* call) {
    fprintf(stderr, "%s failed: %s\n", call, UHFFailureText(UHFLastFailure()));
    return 1;
}

int main(int argc, char** argv) {
    uint8_t status;
    int32_t length;
    uint8_t pcEpc[UHF_PC_EPC_MAX];
    int tags = 0;
    int32_t i;

    if (argc > 1 && !UHFSetDevicePath("COM4:", argv[1])) return Failed("UHFSetDevicePath");
    UHFInit(); /* powers the module of a handheld; a PC has no I/O driver */
    if (!UHFOpenAndConnect(UHF_BAUD_115200, &status)) return Failed("UHFOpenAndConnect");

    if (!UHFInventory(0, 0)) {
        UHFCloseAndDisconnect();
        return Failed("UHFInventory");
    }
    /* One report per tag, until the module falls silent. */
    while (UHFGetReceived(&length, pcEpc)) {
        printf("tag pc=%02X%02X epc=", pcEpc[0], pcEpc[1]);
        for (i = 2; i < length; ++i) printf("%02X", pcEpc[i]);
        printf("\n");
        ++tags;
    }
    if (UHFLastFailure() != UHF_FAILURE_NO_ANSWER) Failed("UHFGetReceived");
    UHFStopGet();

    UHFCloseAndDisconnect();
    UHFFree();
    printf("%d tags\n", tags);
    return 0;
}
