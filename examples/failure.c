/* Reports failures with the library's texts: why a call failed, the
 * system's reason where a device failed, and a tag's own error code. It
 * connects, then reads past the end of a tag's user memory, which the tag
 * refuses.
 *
 *     failure [DEVICE]        e.g. failure /dev/ttyUSB9 (a port that is not there)
 *
 * Build: cc failure.c $(pkg-config --cflags --libs uhf) -o failure */
#include <stdio.h>
#include <string.h>
#include <uhf.h>

/* Prints why `call` failed: the library's reason, the system's error for a
 * device that failed, the tag's error for a tag that refused. */
static void Report(const char* call, uint8_t errorCode) {
    const int32_t failure = UHFLastFailure();
    fprintf(stderr, "%s failed: %s", call, UHFFailureText(failure));
    if (failure == UHF_FAILURE_DEVICE) fprintf(stderr, " (%s)", strerror(UHFLastOsError()));
    if (failure == UHF_FAILURE_TAG)
        fprintf(stderr, ": %s (code %02X)", UHFTagErrorText(errorCode), errorCode);
    fprintf(stderr, "\n");
}

int main(int argc, char** argv) {
    static const uint8_t password[UHF_PASSWORD_SIZE] = {0, 0, 0, 0};
    uint8_t status, length, errorCode = UHF_TAG_ERROR_NONE;
    uint8_t pcEpc[UHF_PC_EPC_MAX], data[2 * 4];

    if (argc > 1 && !UHFSetDevicePath("COM4:", argv[1])) {
        Report("UHFSetDevicePath", errorCode);
        return 2;
    }
    if (!UHFOpenAndConnect(UHF_BAUD_115200, &status)) {
        Report("UHFOpenAndConnect", errorCode);
        return 1;
    }
    if (!UHFInventorySingle(&length, pcEpc)) {
        Report("UHFInventorySingle", errorCode);
    } else if (!UHFReadData(password, UHF_BANK_USER, UHF_WORD_POINTER_MAX - 1, 4, pcEpc, data,
                            &errorCode)) {
        Report("UHFReadData", errorCode);
    } else {
        printf("the tag has user memory up to word %d\n", UHF_WORD_POINTER_MAX);
    }
    UHFCloseAndDisconnect();
    return 0;
}
