// The request codec shared by the server and its clients. It is an obfuscation, not a
// protection: anyone with this file can read and forge requests.
//
// Each byte is moved along the 255 non-zero byte values by an amount that depends on its
// position; a zero byte stays zero. So the encoded text has the plain text's length, and a
// text without zero bytes encodes to one without zero bytes (the server's request text ends
// at the first zero byte). docs/protocol.md has test vectors.
#pragma once

#include <string>

namespace qav {

std::string EncodeText(const std::string& plain);
std::string DecodeText(const std::string& encoded);

}  // namespace qav
