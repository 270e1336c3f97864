// What the daemon is told: the command line and the configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace llrpd {

// The module's power values and what each gives, in dBm: the value min
// gives dbmAtMin, each step up dbmPerStep more. The module does not define
// the unit of its power byte; by default a value is read as whole dBm.
struct PowerMap {
    uint8_t min = 0;
    uint8_t max = 30;
    double dbmAtMin = 0.0;
    double dbmPerStep = 1.0;
    // LLRP's TransmitPowerValue of a table index (1 = min), in dBm x 100.
    int16_t CentiDbmOf(uint16_t index) const {
        return static_cast<int16_t>((dbmAtMin + dbmPerStep * (index - 1)) * 100.0 +
                                    (dbmAtMin >= 0 ? 0.5 : -0.5));
    }
    uint16_t Levels() const { return static_cast<uint16_t>(max - min + 1); }
};

// What the LLRP reader says of itself and holds at most.
struct ReaderOptions {
    uint32_t manufacturer = 0;  // DeviceManufacturerName (an IANA enterprise number)
    uint32_t model = 0;         // ModelName
    std::string readerId = std::string(6, '\0');  // Identification, as a MAC address
    PowerMap power;
    // The frequencies of the module's channels, in kHz; more than one with
    // hopping is a hop table, else a fixed table.
    std::vector<uint32_t> frequenciesKhz = {865700};
    bool hopping = false;
    uint32_t maxRoSpecs = 32;
    uint32_t maxSpecsPerRoSpec = 16;
    uint32_t maxAccessSpecs = 32;
    uint32_t maxOpSpecsPerAccessSpec = 8;
    uint32_t reportBuffer = 10000;  // TagReportData held at most
};

struct Options {
    std::string device;
    int32_t baudIndex = 3;  // 115200
    bool crc = false;
    std::string listen = "127.0.0.1:5084";
    std::string configFile;
    uint32_t maxMessage = 1 << 20;  // bytes of one message from a client
    ReaderOptions reader;
};

}  // namespace llrpd
