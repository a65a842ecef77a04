// The logic-analyser view of a run: chosen pins, the serial lines and the exceptions in service
// as a value-change dump (see vcd_writer.hpp for the time base).
//
// Signals (names unique in the whole file, as libsigrok drops the scopes):
//   pins.PB0 ...           every chosen pin's level, each edge at the cycle it was made
//   cpu.exception [0-7]    the exception number being executed (IPSR), 0 in thread mode, one
//                          wire per bit (see vcd_writer.hpp)
//   cpu.<handler>_<n>      1 while exception n is active (in service, including while
//                          preempted), for every vector whose handler is the image's own
//   uart0.uart0_tx, uart0.uart0_rx ...
//                          each traced UART's two lines, bit by bit, drawn from the frames the
//                          UART model reports (it moves whole frames, not pin levels)
//
// The serial lines carry every byte as sent, the write key's among them (the controller posts it
// to the modem on UART5). With a secret to mask, each copy of it on a traced line is drawn with
// '*' for its bytes (serial_secret_mask.hpp); the header's comments say which of the two the
// file holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "cpu/exception_model.hpp"
#include "debug/serial_secret_mask.hpp"
#include "debug/vcd_writer.hpp"

namespace vboard::debug {

// "PB0-PB7,PA4-PA7,PD0,PF0-PF4": pins and ranges of pins within one port.
// Throws std::invalid_argument naming the bad item.
std::vector<PinId> parse_pin_list(const std::string& list);
// The default set: LCD data and control (PB0-PB7, PA4-PA7), the motor (PD0), LED and buttons
// (PF0-PF4). The default UARTs are 0 (the operator terminal) and 5 (the modem).
std::string default_pin_list();

class SignalTrace {
public:
    // Starts tracing at once: the dump's time 0 is cycle 0, the pins' present levels are the
    // initial values. The board must have its image loaded (for the handler names).
    // `mask_secret`: the bytes to replace on the serial lines (none: the dump holds the lines as
    // sent; an empty one: there is no key to mask, and the header says that).
    SignalTrace(Board& board, std::ostream& out, const std::vector<PinId>& pins, const std::vector<int>& uarts = {},
                const std::optional<std::string>& mask_secret = std::nullopt);
    ~SignalTrace();
    SignalTrace(const SignalTrace&) = delete;
    SignalTrace& operator=(const SignalTrace&) = delete;

    // Writes out what can no longer change (call now and then in long runs) and, at the end, all.
    void flush();
    void finish();

    // Feed of the exception model's trace (whoever owns that hook passes it on).
    void exception(const ExceptionTrace& t);

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the pin listener, which outlives us in the board
    Board& board_;
};

}  // namespace vboard::debug
