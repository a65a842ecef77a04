// What a run of the controller left behind, as the run checker reads it: the board's event log,
// the controller's run state as it changed, the modem's and the cloud's own records, and the
// link's counters at the end. Plain data, so that a test can build a bad run by hand and see the
// checker say what is wrong with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem.hpp"

namespace vboard::check {

// The controller's machine state at one moment (sampled; kept only where it changed).
struct ControllerSample {
    Cycle cycle = 0;
    int run_state = 0;  // 0 idle, 1 running, 2 paused
    int time = 0;       // remaining seconds
    int door = 0;
    int detergent = 0;
    int programme = 0;
};

// The link's own counts at the end of the run (absent: the image has no such counter).
struct LinkCounters {
    std::uint32_t messages_dropped = 0;      // the backlog rule's drops
    std::uint32_t messages_given_up = 0;     // refused by the modem too often
    std::uint32_t messages_unconfirmed = 0;  // handed over, confirmation never came
};

struct RunRecord {
    std::vector<Event> events;                  // button, motor, seg7, uart_overrun, fault, ...
    std::vector<ControllerSample> controller;   // in order; the first at power-up
    Cycle sample_period = 0;                    // how far apart the samples were taken

    std::vector<Modem::ReceivedLine> commands;  // command lines the modem carried out
    std::vector<Modem::BusyInput> busy_inputs;
    std::vector<Modem::ReceivedByte> escapes;   // every ESC the modem received, with its role
    std::vector<Modem::DataEntry> data_entries;
    std::vector<Modem::SentMessage> messages;   // delivered to the phone
    std::vector<Cycle> restarts;
    std::vector<Modem::HttpRequest> requests;
    std::vector<CloudUpdate> updates;           // what reached the cloud
    std::string recipient;                      // the number the messages go to

    LinkCounters counters;
    Cycle faults_end = 0;  // when the modem's last fault ended (kNever: one never ends)
    Cycle end = 0;         // the end of the run
    bool board_fault = false;
};

}  // namespace vboard::check
