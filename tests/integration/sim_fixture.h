// Starts the simulated module on its own pseudo-terminal and points the
// library at it through UHF_DEVICE_COM4 (and UHF_DEVICE_MIO1 when a driver
// substitute is asked for). Stopped and removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "server.h"
#include "uhf.h"

namespace uhfit {

class SimTest : public ::testing::Test {
protected:
    // Override to configure the simulator before it starts.
    virtual void Configure(uhfsim::ServerOptions&) {}

    void SetUp() override {
        uhfsim::ServerOptions options;
        Configure(options);
        std::string error;
        server_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(server_) << error;
        // The stable link when there is one, so that a reconnect after an
        // unplugged line finds the new pseudo-terminal.
        setenv("UHF_DEVICE_COM4", server_->clientPath().c_str(), 1);
        if (!server_->driverPath().empty()) setenv("UHF_DEVICE_MIO1", server_->driverPath().c_str(), 1);
    }

    void TearDown() override {
        UHFCloseAndDisconnect();
        UHFFlafCrcOff();
        if (server_) server_->Stop();
        unsetenv("UHF_DEVICE_COM4");
        unsetenv("UHF_DEVICE_MIO1");
    }

    // Connects at 115200 baud (index 3).
    void Connect() {
        std::uint8_t status = 0xEE;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        ASSERT_EQ(status, 0);
    }

    uhfsim::Server& sim() { return *server_; }

private:
    std::unique_ptr<uhfsim::Server> server_;
};

}  // namespace uhfit
