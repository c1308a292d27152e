// The checks of brokerctl's option and argument values, as CLI11 validators
// that refuse in brokerctl's words: "<what> wants ..., not "VALUE"", CLI11
// putting the option's name in front. Pure.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace ovra::tools {

// A whole number from `min` to `max`, refused as "NAME <wants>, not ...".
CLI::Validator Whole(const std::string& wants, long long min, long long max);

// Checks `option` for a whole number from `min` to `max`, which its help
// shows: "--timeout wants seconds from 1 to 3600, not ...".
CLI::Option* InRange(CLI::Option* option, const std::string& wants, long long min, long long max);

// HOST:PORT, or with `list` HOST:PORT[,HOST:PORT...].
CLI::Validator AddressCheck(bool list);

}  // namespace ovra::tools
