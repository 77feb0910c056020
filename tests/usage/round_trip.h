// The round trip from the server to the usage reader, for the property test and the fuzz
// target: a model table and requests made from any bytes go through the server's own model
// file reader, request handling and log layout; the reader's replay of the log must then end
// where the server's own table did, with every request counted as the server answered it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/read_license.h"

namespace qavtest {

struct Scenario {
    std::string model_file;  // the text the model file reader is given
    struct Request {
        std::string address;
        std::string received;  // the bytes of the request as they arrive, encoded
    };
    std::vector<Request> requests;
};

// A table of up to 8 models and up to 64 requests from `bytes`: names of any bytes (empty,
// long, with control bytes, blanks and backslashes), every command byte, requests of any
// length. Short inputs give small scenarios; no input is refused.
Scenario ScenarioFromBytes(std::string_view bytes);

// What the server did with one request.
struct Served {
    std::string address;
    std::string model;
    char command = 0;
    bool success = false;
    bool known = false;  // the table holds the name
};

// Reads the table into `store` and serves every request from it, in order; `store` is left
// as the server's table ended. Where given, `on_table` is called once the table is read and
// `on_served` after each request, as the server writes its log.
std::vector<Served> Serve(const Scenario& scenario, CReadLicense& store,
                          const std::function<void(const CReadLicense&)>& on_table = {},
                          const std::function<void(const Served&)>& on_served = {});

// The log the server's layout makes of it: the start-up block, then a line per request.
std::string LogOf(const CReadLicense& start_table, const std::vector<Served>& served);

// "" when the replay of `log` agrees with `served` line by line and with `store` at the end;
// otherwise what differs.
std::string CompareReplay(std::string_view log, const std::vector<Served>& served,
                          const CReadLicense& store);

}  // namespace qavtest
