// The operator's serial terminal on UART0.
//
// Typed bytes go out on the line one frame after another at the rate the UART is programmed for
// (SerialPort::frame_cycles()); until the UART has a divisor they wait in the terminal's queue, so
// nothing typed early is lost on our side. Each byte reaches the UART when its stop bit ends
// ("console_rx" event). Every byte the firmware sends is collected ("console_tx" event).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/serial.hpp"

namespace vboard {

class OperatorTerminal {
public:
    OperatorTerminal(SerialPort& port, Scheduler& clock, EventLog* log = nullptr);
    ~OperatorTerminal() { clock_.cancel(event_); }
    OperatorTerminal(const OperatorTerminal&) = delete;
    OperatorTerminal& operator=(const OperatorTerminal&) = delete;

    void type(std::string_view text);
    void type_byte(std::uint8_t byte);

    // Everything the firmware has sent, and the part not yet taken.
    const std::string& received() const { return received_; }
    std::string take_received();
    // Typed bytes still waiting to go out (the one on the line included).
    std::size_t pending() const { return queue_.size(); }
    std::string pending_bytes() const { return std::string(queue_.begin(), queue_.end()); }
    std::uint64_t delivered() const { return delivered_; }

    // How long the terminal waits before looking again at a port with no divisor yet.
    static constexpr Cycle kIdlePortRetry = 16'000;  // 1 ms

private:
    void start_frame(Cycle start);
    void frame_end(Cycle at);
    void on_tx(std::uint8_t byte);

    SerialPort& port_;
    Scheduler& clock_;
    EventLog* log_;
    std::deque<std::uint8_t> queue_;
    Scheduler::EventId event_ = 0;
    std::string received_;
    std::size_t taken_ = 0;
    std::uint64_t delivered_ = 0;
};

// The "char" field of console events: the byte as text when it is ASCII, else empty (the log is
// UTF-8 JSON; "byte" always carries the value).
std::string console_char(std::uint8_t byte);

}  // namespace vboard
