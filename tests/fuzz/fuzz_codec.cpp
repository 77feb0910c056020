// The codec both ways: same length, zero bytes exactly where the input has them, and each
// direction undoes the other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string encoded = qav::EncodeText(text);
    const std::string decoded = qav::DecodeText(text);
    if (encoded.size() != size || decoded.size() != size) {
        std::abort();
    }
    for (size_t i = 0; i < size; ++i) {
        if ((encoded[i] == '\0') != (text[i] == '\0') ||
            (decoded[i] == '\0') != (text[i] == '\0')) {
            std::abort();
        }
    }
    if (qav::DecodeText(encoded) != text || qav::EncodeText(decoded) != text) {
        std::abort();
    }
    return 0;
}
