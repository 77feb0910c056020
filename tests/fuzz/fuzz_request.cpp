// One request through the per-connection path: the received bytes cut at the first zero
// byte, decoding, parsing, the seat operation, the log line and the encoded reply.
// Checks: exactly one log line per request, a reply that matches the outcome, counts in range.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/codec.h"
#include "config/machine_env.h"
#include "server/activity_log.h"
#include "server/request.h"

namespace {

std::string g_log;

CReadLicense& Store() {
    static CReadLicense* store = [] {
        auto* s = new CReadLicense();
        for (const char* name : {"CAM", "CAE", "A", "NEG"}) {
            _Model model;
            model.strName = name;
            model.nSeatCount = model.nAvailable = name[0] == 'N' ? 0xFFFFFFFFu : 3;
            s->AddModel(model);
        }
        return s;
    }();
    return *store;
}

long LineCount() {
    FILE* file = std::fopen(g_log.c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    long lines = 0;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        lines += c == '\n';
    }
    std::fclose(file);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char root[] = "/tmp/qavfuzz.XXXXXX";
    if (mkdtemp(root) == nullptr) {
        std::abort();
    }
    setenv("QAVLIN_ROOT", root, 1);
    g_log = std::string(root) + "/activity.log";
    SetMachineEnvVar("QAV_LIN_LOGFILE", g_log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t received = size < 1024 ? size : 1024;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const std::string request(bytes, strnlen(bytes, received));

    std::remove(g_log.c_str());
    const RequestOutcome outcome = HandleRequest(Store(), request);
    WriteRequestLog("127.0.0.1", outcome.model, outcome.command, outcome.success);
    if (LineCount() != 1) {
        std::abort();  // a request must be exactly one line of the log
    }
    const std::string expected = outcome.success ? outcome.command + outcome.model + outcome.command
                                                 : "error" + outcome.model;
    if (outcome.reply != expected ||
        (outcome.success && outcome.command != '+' && outcome.command != '-')) {
        std::abort();
    }
    const std::string encoded = qav::EncodeText(outcome.reply);
    if (encoded.size() != outcome.reply.size() || qav::DecodeText(encoded) != outcome.reply) {
        std::abort();
    }
    for (const char* name : {"CAM", "CAE", "A"}) {
        const int free = Store().GetAvailable(name);
        if (free < 0 || free > 3) {
            std::abort();
        }
    }
    return 0;
}
