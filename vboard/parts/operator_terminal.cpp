/*
 * Plays typed bytes into a serial port one frame time apart and collects what the port sends.
 * Typing only queues; one scheduled event, its id in event_, leads from start_frame to frame_end
 * and on to the next byte until the queue is empty.
 */
#include "parts/operator_terminal.hpp"

namespace vboard {

std::string console_char(std::uint8_t byte) {
    return byte < 0x80 ? std::string(1, static_cast<char>(byte)) : std::string{};
}

OperatorTerminal::OperatorTerminal(SerialPort& port, Scheduler& clock, EventLog* log)
    : port_(port), clock_(clock), log_(log) {
    port_.connect([this](std::uint8_t b) { on_tx(b); });
}

void OperatorTerminal::type(std::string_view text) {
    for (const char c : text) type_byte(static_cast<std::uint8_t>(c));
}

void OperatorTerminal::type_byte(std::uint8_t byte) {
    queue_.push_back(byte);
    // A nonzero event_ means a frame or a retry is already pending, and the chain it continues
    // will reach this byte.
    if (event_ == 0) start_frame(clock_.now());
}

void OperatorTerminal::start_frame(Cycle start) {
    const Cycle frame = port_.frame_cycles();
    if (frame == 0) {
        const Cycle retry = start + kIdlePortRetry;
        event_ = clock_.schedule_at(retry, [this, retry] {
            event_ = 0;
            start_frame(retry);
        });
        return;
    }
    const Cycle end = start + frame;
    event_ = clock_.schedule_at(end, [this, end] { frame_end(end); });
}

// The next byte's start bit follows this one's stop bit at once (`at` is when it fell due).
void OperatorTerminal::frame_end(Cycle at) {
    event_ = 0;
    const std::uint8_t byte = queue_.front();
    queue_.pop_front();
    ++delivered_;
    if (log_) log_->emit("console_rx", {{"byte", byte}, {"char", console_char(byte)}});
    port_.receive(byte);
    // Should receive() lead to type_byte, event_ is already set, and a second start would overlap
    // two frames.
    if (!queue_.empty() && event_ == 0) start_frame(at);
}

void OperatorTerminal::on_tx(std::uint8_t byte) {
    received_.push_back(static_cast<char>(byte));
    if (log_) log_->emit("console_tx", {{"byte", byte}, {"char", console_char(byte)}});
}

// received_ stays whole; only the taken_ mark moves.
std::string OperatorTerminal::take_received() {
    std::string r = received_.substr(taken_);
    taken_ = received_.size();
    return r;
}

}  // namespace vboard
