// Where a pool keeps what it knows in etcd, for the servers that write it and the tools that
// read it. Every key of the pool NAME begins with "qavlin/NAME/":
//   servers/LEASE          this server's label (computer:port), while its lease lives
//   seats/MODEL/LEASE      the model's seat count in that server's file
//   held/MODEL/LEASE       the seats of the model held through that server
// MODEL is the name's bytes in hexadecimal and LEASE the lease's id in 16 hexadecimal
// digits, so that no name can reach outside its own part of the key space.
#pragma once

#include <cstdint>
#include <string>

namespace pool {

std::string PoolPrefix(const std::string& pool_name);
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
