// The modem's answer delays, and their names as the command line and the fault plan spell them
// (`--modem-delay sms_delivery=20s`, `--modem-fault 'delay:bearer_open=86s@100'`).
#pragma once

#include <span>
#include <string_view>

#include "core/clock.hpp"

namespace vboard {

struct ModemTiming {
    Cycle simple = cycles_from_ms(3);              // AT, ATE, +CMGF, +SAPBR=3, +HTTPPARA, ...
    Cycle cfun = cycles_from_ms(20);
    Cycle attach = cycles_from_ms(800);            // +CGATT=1
    Cycle detach = cycles_from_ms(300);            // +CGATT=0
    Cycle bearer_open = cycles_from_seconds(2.5);  // +SAPBR=1,1
    Cycle bearer_close = cycles_from_ms(600);      // +SAPBR=0,1
    Cycle http_init = cycles_from_ms(10);
    Cycle sms_prompt = cycles_from_ms(15);         // +CMGS line -> "> "
    Cycle sms_delivery = cycles_from_seconds(2.0); // 0x1A -> "+CMGS: mr" and OK
    Cycle download_prompt = cycles_from_ms(5);     // +HTTPDATA line -> "DOWNLOAD"
    Cycle data_done = cycles_from_ms(2);           // end of the request data -> OK
    Cycle action_report = cycles_from_seconds(1.5);// +HTTPACTION OK -> "+HTTPACTION: ..."
    // Power-up messages, counted from the modem's power-up (or its restart).
    Cycle rdy = cycles_from_ms(100);
    Cycle sim_ready = cycles_from_ms(150);         // "+CFUN: 1" and "+CPIN: READY"
    Cycle call_ready = cycles_from_seconds(2.0);   // "Call Ready" and "SMS Ready"
};

struct ModemDelayName {
    std::string_view name;
    Cycle ModemTiming::* field;
};

// Every delay of ModemTiming by its name, in the order above.
std::span<const ModemDelayName> modem_delays();
// The delay called `name`, or nullptr.
const ModemDelayName* find_modem_delay(std::string_view name);
// The name of a delay field ("" for a pointer that is not one of them).
std::string_view modem_delay_name(Cycle ModemTiming::* field);

}  // namespace vboard
