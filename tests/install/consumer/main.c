#include <stdio.h>
#include <uhf.h>

/* Prints the version of the header it was built against, for the install
 * check to compare with what the package says. */
int main(void) {
    uint8_t block[UHF_PC_EPC_MAX] = {0x30};
    UHFFlagCrcOn();
    UHFFlafCrcOff();
    UHFCloseAndDisconnect();
    if (UHFPcEpcLength(block[0]) != 14) return 1;
    printf("%s\n", UHF_VERSION_STRING);
    return 0;
}
