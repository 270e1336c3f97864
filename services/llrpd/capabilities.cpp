#include "capabilities.h"

namespace llrpd {

namespace P = codec::P;
using codec::Node;

Node GeneralDeviceCapabilities(const ReaderOptions& options, const std::string& firmware) {
    // One antenna whose properties are fixed, a UTC clock (the host's), one
    // receive sensitivity entry, no GPIO, and C1G2 on antenna 1.
    return Node(
        P::GeneralDeviceCapabilities, {1u, 0u, 1u, options.manufacturer, options.model, firmware},
        {Node(P::ReceiveSensitivityTableEntry, {1u, 0u}), Node(P::GPIOCapabilities, {0u, 0u}),
         Node(P::PerAntennaAirProtocol, {1u, std::vector<uint32_t>{1}})});
}

Node LlrpCapabilities(const ReaderOptions& options) {
    // No RF survey, client-request OpSpecs, state-aware singulation or
    // event holding; buffer warnings; one priority level.
    return Node(P::LLRPCapabilities,
                {0u, 1u, 0u, 0u, 0u, 1u, 0u, options.maxRoSpecs, options.maxSpecsPerRoSpec, 1u,
                 options.maxAccessSpecs, options.maxOpSpecsPerAccessSpec});
}

Node RegulatoryCapabilities(const ReaderOptions& options) {
    Node band(P::UHFBandCapabilities);
    for (uint16_t index = 1; index <= options.power.Levels(); ++index) {
        band.children.push_back(
            Node(P::TransmitPowerLevelTableEntry,
                 {index, static_cast<uint16_t>(options.power.CentiDbmOf(index))}));
    }
    std::vector<uint32_t> frequencies(options.frequenciesKhz.begin(), options.frequenciesKhz.end());
    Node frequency(P::FrequencyInformation, {options.hopping ? 1u : 0u});
    if (options.hopping) {
        frequency.children.push_back(Node(P::FrequencyHopTable, {1u, frequencies}));
    } else {
        frequency.children.push_back(Node(P::FixedFrequencyTable, {frequencies}));
    }
    band.children.push_back(frequency);
    // One mode, with nominal values: the module does not say how it talks
    // to tags. DR 8, FM0, PR-ASK, spectral mask unknown, BLF 40 kHz,
    // PIE 1.5 (1500), Tari 25 us.
    Node mode(P::C1G2UHFRFModeTableEntry,
              {0u, 0u, 0u, 0u, 0u, 0u, 40000u, 1500u, 25000u, 25000u, 0u});
    band.children.push_back(Node(P::C1G2UHFRFModeTable, {}, {mode}));
    // No country or communications standard is claimed.
    return Node(P::RegulatoryCapabilities, {0u, 0u}, {band});
}

Node C1G2LlrpCapabilities() {
    // Block erase, no block write; one Select record per inventory.
    return Node(P::C1G2LLRPCapabilities, {1u, 0u, 1u});
}

}  // namespace llrpd
