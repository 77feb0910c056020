// Where a pool keeps what it knows in etcd, for the servers that write it and the tools that
// read it. Every key of the pool NAME begins with "qavlin/NAME/":
//   servers/LEASE              this server's label (computer:port), while its lease lives
//   seats/MODEL/LEASE          the model's seat count in that server's file
//   held/MODEL/LEASE/ADDRESS   the seats of the model the client address holds, granted
//                              through that server
//   writes/LEASE               the number of that server's last write (see write_fence.h)
// MODEL and ADDRESS are the texts' bytes in hexadecimal and LEASE the lease's id in 16
// hexadecimal digits, so that no name can reach outside its own part of the key space.
#pragma once

#include <cstdint>
#include <string>

namespace pool {

std::string PoolPrefix(const std::string& pool_name);

// The keys of one pool.
class PoolKeys {
  public:
    explicit PoolKeys(const std::string& pool_name);

    const std::string& Prefix() const { return prefix_; }
    std::string Servers() const;  // every server's record begins with it
    std::string Record(int64_t lease) const;
    std::string Seats(const std::string& model) const;  // every count of the model
    std::string SeatsOf(const std::string& model, int64_t lease) const;
    std::string AllHeld() const;                       // every holding of every model
    std::string Held(const std::string& model) const;  // every holding of the model
    std::string HeldOf(const std::string& model, int64_t lease, const std::string& address) const;
    std::string Fence(int64_t lease) const;

  private:
    std::string prefix_;
};

// Splits what follows "held/" in a key: the model's name, the lease as the key writes it and
// the client's address. False for a key of another form.
bool SplitHeldKey(const std::string& rest, std::string& model, std::string& lease,
                  std::string& address);
std::string Hex(const std::string& bytes);
// False for text that is not an even count of hexadecimal digits.
bool FromHex(const std::string& hex, std::string& bytes);
std::string LeaseName(int64_t lease);

// A holding as stored; one that cannot be read counts as the most, so that it never lets a
// seat go out.
int64_t HoldingOf(const std::string& value);
// A seat count as stored, read signed as the server reads its own: a count above 2147483647
// (a negative number in a file) never hands out a seat; one that cannot be read counts as
// none.
int64_t SeatsOf(const std::string& value);

}  // namespace pool
