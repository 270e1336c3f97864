/* Two readers inventorying at once, each on its own port: every report is
 * printed with the reader that saw it, for one inventory round each.
 *
 *     two_readers DEVICE1 DEVICE2
 *
 * DEVICE is a serial port (/dev/ttyUSB0, ...), tcp://HOST:PORT or
 * rfc2217://HOST:PORT.
 *
 * Build: cc two_readers.c $(pkg-config --cflags --libs uhf) -o two_readers */
#include <pthread.h>
#include <stdio.h>
#include <uhf.h>

struct Reader {
    int number;
    UHFReader* handle;
    int reports;
    int ended;
    int32_t reason;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_ended = PTHREAD_COND_INITIALIZER;

/* On the reader's own thread: one line per report, written at once. */
static void OnTag(void* user, const uint8_t* pcEpc, int32_t length) {
    struct Reader* r = user;
    char line[32 + 2 * UHF_PC_EPC_MAX];
    int at = sprintf(line, "reader %d tag pc=%02X%02X epc=", r->number, pcEpc[0], pcEpc[1]);
    int32_t i;
    for (i = 2; i < length; ++i) at += sprintf(line + at, "%02X", pcEpc[i]);
    puts(line);
    ++r->reports;
}

/* Every tag in view has been reported once: that is all this example
 * wants. A stop from a callback returns at once; onEnd follows. */
static void OnRoundEnd(void* user) {
    struct Reader* r = user;
    UHFReaderStopInventory(r->handle);
}

static void OnEnd(void* user, int32_t reason) {
    struct Reader* r = user;
    pthread_mutex_lock(&g_lock);
    r->ended = 1;
    r->reason = reason;
    pthread_cond_broadcast(&g_ended);
    pthread_mutex_unlock(&g_lock);
}

int main(int argc, char** argv) {
    struct Reader readers[2] = {{1, NULL, 0, 0, UHF_OK}, {2, NULL, 0, 0, UHF_OK}};
    int failed = 0;
    int i;

    if (argc != 3) {
        fprintf(stderr, "usage: two_readers DEVICE1 DEVICE2\n");
        return 2;
    }
    for (i = 0; i < 2; ++i) {
        uint8_t status;
        int32_t osError;
        const int32_t reason =
            UHFReaderOpen(argv[1 + i], UHF_BAUD_115200, 0, &readers[i].handle, &status, &osError);
        if (reason != UHF_OK) {
            fprintf(stderr, "reader %d: %s: %s\n", i + 1, argv[1 + i], UHFFailureText(reason));
            UHFReaderClose(readers[0].handle);
            return 1;
        }
    }
    for (i = 0; i < 2; ++i) {
        const UHFInventoryCallbacks callbacks = {OnTag, OnRoundEnd, OnEnd, &readers[i]};
        const int32_t reason = UHFReaderStartInventory(readers[i].handle, 0, 0, &callbacks);
        if (reason != UHF_OK) {
            fprintf(stderr, "reader %d: inventory: %s\n", i + 1, UHFFailureText(reason));
            readers[i].ended = 1;
            failed = 1;
        }
    }
    /* Both run at once; wait until each has ended its round. */
    pthread_mutex_lock(&g_lock);
    while (!readers[0].ended || !readers[1].ended) pthread_cond_wait(&g_ended, &g_lock);
    pthread_mutex_unlock(&g_lock);

    for (i = 0; i < 2; ++i) {
        /* Joins the reader's thread; returns how its inventory ended. */
        const int32_t reason = UHFReaderStopInventory(readers[i].handle);
        if (reason != UHF_OK) {
            fprintf(stderr, "reader %d: inventory ended: %s\n", i + 1, UHFFailureText(reason));
            failed = 1;
        }
        UHFReaderClose(readers[i].handle);
        printf("reader %d: %d tags\n", i + 1, readers[i].reports);
    }
    return failed;
}
