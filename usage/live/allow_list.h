// Where `serve` listens and who may connect: IPv4 addresses and networks, as the seat server
// itself speaks IPv4 only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usage {

struct ListenAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

// The default port of `serve`.
constexpr uint16_t kServePort = 9737;

// "ADDRESS:PORT" or ":PORT" (every address) or "PORT" (on 127.0.0.1); false with `error` set
// when it is none of them. Port 0 takes any free port.
bool ParseListen(const std::string& text, ListenAddress& listen, std::string& error);

struct Network {
    uint32_t address = 0;
    uint32_t mask = 0;
};

// Who may connect: every address when empty.
class AllowList {
  public:
    // "10.1.0.0/16,192.168.4.7,127.0.0.1": false with `error` naming the first bad entry.
    bool Parse(const std::string& text, std::string& error);
    // `address` in dotted decimal, or an IPv4 address mapped into IPv6 ("::ffff:10.1.2.3").
    bool Allows(const std::string& address) const;
    bool empty() const { return networks_.empty(); }

  private:
    std::vector<Network> networks_;
};

// A dotted-decimal IPv4 address, strictly: four numbers of 0 to 255.
bool ParseIpv4(const std::string& text, uint32_t& address);

}  // namespace usage
