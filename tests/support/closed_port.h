#pragma once
// A loopback port that refuses connections for as long as the test process runs.
//
// A port freed by a server that has stopped is not a reliable stand-in: another
// test's server may be given it a moment later, and a client connecting to a free
// port in the ephemeral range can, rarely, be connected to itself. This port stays
// bound by a socket that never listens, so a connection to it is refused and the
// system hands it to nobody else.
#include <cstdint>
#include <string>

namespace test_support {

// The port; the same one for every call in one process.
std::uint16_t closed_port();
// "http://127.0.0.1:{closed_port()}".
std::string closed_port_base();

}  // namespace test_support
