// qavusage serve.
#include "config/lic_para.h"
#include "platform/file.h"
#include "tools/usage_command_line.h"
#include "tools/usage_commands.h"
#include "usage/live/serve.h"
#include "usage/service_state.h"

// Defaults come from the settings (activity log, model file, whether a pool is set) and the fixed
// serve port. The options then override them left to right.
int RunServeCommand(const std::vector<std::string>& args) {
    usage::ServeOptions options;
    std::string error_text;
    options.sources.log_path = LogFilePath();
    options.sources.model_path = ModelFilePath();
    // pooled only records that a pool setting exists; --pool decides whether the pool is read.
    options.sources.pooled = !PoolSettingText().empty();
    options.listen.port = usage::kServePort;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        const std::string& arg = args[i];
        std::string error;
        long number = 0;
        // The two switches without a value are matched first. Every other option needs a value, so
        // !has_value stops a value option given last, or an unknown last argument, with one
        // message.
        if (arg == "--per-address") {
            options.per_address = true;
        } else if (arg == "--pool") {
            options.with_pool = true;
        } else if (!has_value) {
            return Wrong("serve", "unknown argument or a value missing: " + arg);
        } else if (arg == "--listen") {
            if (!usage::ParseListen(args[++i], options.listen, error)) {
                return Wrong("serve", error);
            }
        } else if (arg == "--allow") {
            if (!options.allow.Parse(args[++i], error)) {
                return Wrong("serve", error);
            }
        } else if (arg == "--log") {
            options.sources.log_path = args[++i];
        } else if (arg == "--models") {
            options.sources.model_path = args[++i];
        } else if (arg == "--service") {
            options.sources.service_name = ServiceArgument(args[++i]);
        } else if (arg == "--poll") {
            // Serve's poll is bounded at 60000 ms, a narrower range than collect's 3600000.
            if (!ParseWhole(args[++i], 10, 60000, number)) {
                return Wrong("serve", "--poll wants milliseconds from 10 to 60000, not " + args[i]);
            }
            options.poll_ms = static_cast<int>(number);
        } else if (arg == "--max-connections") {
            if (!ParseWhole(args[++i], 1, 1024, number)) {
                return Wrong("serve",
                             "--max-connections wants a number from 1 to 1024, not " + args[i]);
            }
            options.limits.connections = static_cast<int>(number);
        } else if (arg == "--per-client") {
            if (!ParseWhole(args[++i], 1, 1024, number)) {
                return Wrong("serve", "--per-client wants a number from 1 to 1024, not " + args[i]);
            }
            options.limits.per_address = static_cast<int>(number);
        } else if (arg == "--timeout") {
            if (!ParseWhole(args[++i], 1, 300, number)) {
                return Wrong("serve", "--timeout wants seconds from 1 to 300, not " + args[i]);
            }
            options.limits.seconds = static_cast<int>(number);
        } else {
            return Wrong("serve", "unknown argument: " + arg);
        }
    }
    if (options.sources.log_path.empty()) {
        return Wrong("serve", "no activity log: QAV_LIN_LOGFILE is not set and --log is not given");
    }
    // MachinePool is only asked when --pool is given. Its failure is an input error, not a usage
    // one.
    if (options.with_pool && !MachinePool(options.pool, error_text)) {
        Say("serve", error_text);
        return kExitInput;
    }
    if (options.listen.host != "127.0.0.1" && options.allow.empty()) {
        Say("serve", "listening beyond this machine with no --allow: any address may connect");
    }
    if (!options.sources.model_path.empty()) {
        // Not fatal (the log tells the table once the server has started), but worth a word:
        // a path mistyped here would otherwise go unnoticed.
        platform::FileIdentity identity;
        // The model file is looked at once, before serving. Any answer other than kRead is
        // reported through FileResultText, and the server starts anyway.
        const platform::FileResult look =
            platform::LookAtFile(options.sources.model_path, identity);
        if (look != platform::FileResult::kRead) {
            Say("serve", "the model file " + options.sources.model_path + " cannot be read (" +
                             platform::FileResultText(look, 0) +
                             "): until the log shows the server's table, no model is shown");
        }
    }
    options.stop = StopAsked;
    options.say = [](const std::string& text) { Say("serve", text); };
    StopOnSignals();
    // When RunServe returns, a failure's message is said under serve, and the status becomes the
    // exit code either way.
    const usage::Status status = usage::RunServe(options);
    if (!status.ok()) {
        Say("serve", status.message);
    }
    return ExitCode(status);
}
