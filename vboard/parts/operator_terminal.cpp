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
    if (event_ == 0) start_frame();
}

void OperatorTerminal::start_frame() {
    const Cycle frame = port_.frame_cycles();
    if (frame == 0) {
        event_ = clock_.schedule_in(kIdlePortRetry, [this] {
            event_ = 0;
            start_frame();
        });
        return;
    }
    event_ = clock_.schedule_in(frame, [this] { frame_end(); });
}

void OperatorTerminal::frame_end() {
    event_ = 0;
    const std::uint8_t byte = queue_.front();
    queue_.pop_front();
    ++delivered_;
    if (log_) log_->emit("console_rx", {{"byte", byte}, {"char", console_char(byte)}});
    port_.receive(byte);
    if (!queue_.empty() && event_ == 0) start_frame();
}

void OperatorTerminal::on_tx(std::uint8_t byte) {
    received_.push_back(static_cast<char>(byte));
    if (log_) log_->emit("console_tx", {{"byte", byte}, {"char", console_char(byte)}});
}

std::string OperatorTerminal::take_received() {
    std::string r = received_.substr(taken_);
    taken_ = received_.size();
    return r;
}

}  // namespace vboard
