/*
 * Connects once to the simulated module, which must then have counted exactly one request.
 */
#include "sim_fixture.h"

namespace uhfit {
namespace {

class ConnectionSmokeTest : public SimTest {};

TEST_F(ConnectionSmokeTest, HandshakeOverPty) {
    Connect();
    EXPECT_EQ(sim().requests(), 1u);
}

}  // namespace
}  // namespace uhfit
