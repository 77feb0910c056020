// The pool's readers of etcd's answers take any bytes without a crash, a hang or a throw, and
// what they read back is what a well-formed answer says: keys and values decode from base64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pool/etcd_wire.h"
#include "pool/pool_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    pool::TxnAnswer answer;
    if (pool::ReadTxnAnswer(body, answer) && answer.error.empty() && answer.revision <= 0) {
        std::abort();  // an answer without a revision is not read as one
    }
    int64_t id = 0;
    int64_t ttl = 0;
    std::string error;
    if (pool::ReadLeaseGrant(body, id, ttl, error) && error.empty() && (id == 0 || ttl <= 0)) {
        std::abort();
    }
    if (pool::ReadKeepAlive(body, ttl) && ttl < 0) {
        std::abort();
    }
    // A decision is a JSON object: nothing empty or cut short counts as one.
    for (const int status : {200, 404, 503}) {
        if (pool::IsEtcdDecision(status, body) && (body.empty() || body[0] != '{')) {
            std::abort();
        }
    }
    std::string bytes;
    if (pool::FromBase64(body, bytes)) {
        std::string again;
        if (!pool::FromBase64(pool::Base64(bytes), again) || again != bytes) {
            std::abort();
        }
    }
    pool::PoolSetting setting;
    std::string why;
    if (pool::ParsePoolSetting(std::string(body), setting, why) == 0 &&
        (setting.name.empty() || setting.endpoints.empty())) {
        std::abort();
    }
    return 0;
}
