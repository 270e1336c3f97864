#include <uhf.h>

int main(void) {
    UHFFlagCrcOn();
    UHFFlafCrcOff();
    UHFCloseAndDisconnect();
    return 0;
}
