/* Writes words to the user memory of one tag, from word 0, and reads them
 * back to check.
 *
 *     write_user HEX [DEVICE]        e.g. write_user 48656C6C6F21
 *
 * HEX holds whole 16-bit words: a multiple of four hexadecimal digits, at
 * most 32 words.
 *
 * Build: cc write_user.c $(pkg-config --cflags --libs uhf) -o write_user */
#include <stdio.h>
#include <string.h>
#include <uhf.h>

#define MAX_WORDS 32

static int Failed(const char* call) {
    fprintf(stderr, "%s failed: %s\n", call, UHFFailureText(UHFLastFailure()));
    return 1;
}

/* The words of `hex` as bytes, high byte first; the number of words, or -1. */
static int ParseWords(const char* hex, uint8_t* bytes) {
    const size_t digits = strlen(hex);
    size_t i;
    if (digits == 0 || digits % 4 != 0 || digits / 4 > MAX_WORDS) return -1;
    for (i = 0; i < digits / 2; ++i) {
        unsigned value;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) return -1;
        bytes[i] = (uint8_t)value;
    }
    return (int)(digits / 4);
}

int main(int argc, char** argv) {
    static const uint8_t password[UHF_PASSWORD_SIZE] = {0, 0, 0, 0};
    uint8_t words[2 * MAX_WORDS], readBack[2 * MAX_WORDS];
    uint8_t status, length, errorCode;
    uint8_t pcEpc[UHF_PC_EPC_MAX];
    int count, result = 1;

    count = argc > 1 ? ParseWords(argv[1], words) : -1;
    if (count < 0) {
        fprintf(stderr, "usage: write_user HEX [DEVICE] (HEX: 1 to %d words)\n", MAX_WORDS);
        return 2;
    }
    if (argc > 2 && !UHFSetDevicePath("COM4:", argv[2])) return Failed("UHFSetDevicePath");
    UHFInit();
    if (!UHFOpenAndConnect(UHF_BAUD_115200, &status)) return Failed("UHFOpenAndConnect");

    if (!UHFInventorySingle(&length, pcEpc)) {
        Failed("UHFInventorySingle");
    } else if (count > UHFWriteMaxWords(0, 0, length)) {
        fprintf(stderr, "%d words do not fit one request to this tag\n", count);
    } else if (!UHFWriteData(password, UHF_BANK_USER, 0, (uint8_t)count, pcEpc, words,
                             &errorCode)) {
        Failed("UHFWriteData");
        if (UHFLastFailure() == UHF_FAILURE_TAG)
            fprintf(stderr, "the tag says %s\n", UHFTagErrorText(errorCode));
    } else if (!UHFReadData(password, UHF_BANK_USER, 0, (uint8_t)count, pcEpc, readBack,
                            &errorCode)) {
        Failed("UHFReadData");
    } else if (memcmp(words, readBack, 2 * (size_t)count) != 0) {
        fprintf(stderr, "the tag holds other words than were written\n");
    } else {
        printf("wrote and read back %d words\n", count);
        result = 0;
    }

    UHFCloseAndDisconnect();
    UHFFree();
    return result;
}
