// The blocking loopback listener that the one-connection-at-a-time fakes
// (SMTP sink, GNTP) run their accept loop on.
#pragma once

#include <boost/asio.hpp>

namespace vornix::test {

// Opens `acceptor` on a free loopback port and answers that port.
inline int listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Wakes an accept blocked on `port` with a connection of our own, so that its
// loop can see it is stopping.
inline void wake_accept(int port) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    poke.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  } catch (const std::exception&) {
  }
}

}  // namespace vornix::test
