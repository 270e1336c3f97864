/* Narrows an inventory with a Select filter: counts the tags in front of
 * the reader, then adds a Select record that matches the first tag's EPC,
 * chooses it, and counts again; then lifts the filter and deletes it.
 *
 *     select_filter [DEVICE]
 *
 * Build: cc select_filter.c $(pkg-config --cflags --libs uhf) -o select_filter */
#include <stdio.h>
#include <string.h>
#include <uhf.h>

static int Failed(const char* call) {
    fprintf(stderr, "%s failed: %s\n", call, UHFFailureText(UHFLastFailure()));
    return 1;
}

/* One inventory round: the number of tags reported, or -1. */
static int CountTags(void) {
    int32_t length;
    uint8_t pcEpc[UHF_PC_EPC_MAX];
    int tags = 0;
    if (!UHFInventory(0, 0)) return -1;
    while (UHFGetReceived(&length, pcEpc)) ++tags;
    UHFStopGet();
    return tags;
}

int main(int argc, char** argv) {
    uint8_t status, length;
    uint8_t pcEpc[UHF_PC_EPC_MAX];
    SelectRecord record;
    int before, after;

    if (argc > 1 && !UHFSetDevicePath("COM4:", argv[1])) return Failed("UHFSetDevicePath");
    UHFInit();
    if (!UHFOpenAndConnect(UHF_BAUD_115200, &status)) return Failed("UHFOpenAndConnect");
    before = CountTags();
    if (before < 0 || !UHFInventorySingle(&length, pcEpc)) {
        UHFCloseAndDisconnect();
        return Failed("the inventory");
    }

    /* A Gen-2 Select on the EPC bank, as the module reads a record (byte 1,
     * the packed length, it fills in itself). The mask is the tag's EPC,
     * which starts at bit 0x20 of the bank, after the StoredCRC and the PC. */
    memset(&record, 0, sizeof record);
    record.leading[0] = 0;            /* slot */
    record.leading[2] = 0;            /* target S0 */
    record.leading[3] = 0;            /* action: matching tags take part */
    record.leading[4] = UHF_BANK_EPC; /* the bank the mask applies to */
    record.pointer[0] = 0x20;         /* bit address, one byte below 0x80 */
    record.maskBits = (uint8_t)((length - 2) * 8);
    memcpy(record.mask, pcEpc + 2, (size_t)length - 2);
    record.trailing = 0; /* no truncation */
    if (!UHFAddSelect(&record, &status) || !UHFChooseSelect(0, 1, &status)) {
        fprintf(stderr, "Select refused, module status %02X\n", status);
        UHFCloseAndDisconnect();
        return Failed("the Select filter");
    }
    after = CountTags();

    /* Lift the filter and remove the record again. */
    UHFChooseSelect(0, 0, &status);
    UHFDeleteSelect(0, &status);
    UHFCloseAndDisconnect();
    UHFFree();
    printf("%d tags without the filter, %d with it\n", before, after);
    return after < 0;
}
