// The modem's answer delays from the command line: `--modem-delay NAME=TIME`, e.g.
// `--modem-delay sms_delivery=20s --modem-delay bearer_open=1500ms`. TIME is in seconds ("2.5",
// "2.5s") or milliseconds ("1500ms"). The names are those of ModemTiming; modem_delay_names()
// lists them. The answer time of a single command is a fault item: `delay:AT+...=TIME`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parts/modem_timing.hpp"

namespace vboard::panel {

// Sets one delay of `timing`. Returns an empty string on success, else what is wrong.
std::string apply_modem_delay(std::string_view spec, ModemTiming& timing);

std::vector<std::string> modem_delay_names();

}  // namespace vboard::panel
