#include "controller_rig.hpp"

#include <algorithm>
#include <stdexcept>

#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "tm4c123gh6pm_regs.hpp"

namespace sudora::test {
namespace {
constexpr uint32_t kUart0Dr = tm4c::UART0_BASE + tm4c::UARTDR;
constexpr uint32_t kUart5Dr = tm4c::UART5_BASE + tm4c::UARTDR;
constexpr uint32_t kModemClock = tm4c::WTIMER3_BASE + tm4c::GPTMTAV;
constexpr uint32_t kLcdDelayFlag = tm4c::TIMER0_BASE + tm4c::GPTMRIS;
constexpr uint32_t kLcdDelayLoad = tm4c::TIMER0_BASE + tm4c::GPTMTAILR;
constexpr uint32_t kLcdDelayControl = tm4c::TIMER0_BASE + tm4c::GPTMCTL;
constexpr uint32_t kLcdDelayClear = tm4c::TIMER0_BASE + tm4c::GPTMICR;
// Ten bits per byte (start, eight data, stop) at 16,000 clocks per ms: 160,000,000 / 115,108 is
// about 1390 clocks.
constexpr uint64_t kFrame = 1390;  // one byte at 115,108 baud
}  // namespace

ControllerRig::ControllerRig() {
    regs_.preset(tm4c::SYSCTL_RCGCUART, 0x21);  // UART0 and UART5 set up
    regs_.preset(kPortFData, 0x11);               // both buttons up (pulled high)
    regs_.on_read = [this](uint32_t a, uint32_t& r) { on_read(a, r); };
    regs_.on_write = [this](uint32_t a, uint32_t v) { on_write(a, v); };
    // The registers on_read and on_write act on; every other access just keeps its value.
    regs_.hook_only({kUart0Dr, kUart5Dr, kModemClock, kLcdDelayFlag, kLcdDelayControl, kLcdDelayClear, kPortAData});
}

ControllerRig::~ControllerRig() {
    // The hooks go first, while the members they use still exist: regs_ is declared first and so
    // is destroyed last.
    regs_.on_read = nullptr;
    regs_.on_write = nullptr;
}

void ControllerRig::boot() {
    controller_startup();
    if (!modem_.silent) {
        schedule("\r\nRDY\r\n", 100 * kClocksPerMs);
        schedule("\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n", 200 * kClocksPerMs);
    }
}

void ControllerRig::start_up() {
    boot();
    run_link_for(600 * kClocksPerMs);  // the power-up report, the probe, the settings
    console_.clear();
    lcd_taken_.clear();
    modem_.lines.clear();
    modem_.raw.clear();
    regs_.clear_log();
}

void ControllerRig::reset_modem() {
    modem_ = FakeModem{};
    to_firmware_.clear();
    last_scheduled_ = now_;
    answer_due_ = 0;
    input_ = Input::command;
    partial_.clear();
    regs_.clear_log();
}

void ControllerRig::advance(uint64_t clocks) {
    // From one due byte (or end of a data window) to the next: nothing else happens between.
    const uint64_t until = now_ + clocks;
    while (now_ < until) {
        uint64_t next = until;
        if (!to_firmware_.empty()) next = std::min(next, std::max(now_ + 1, to_firmware_.front().first));
        if (input_ == Input::data) next = std::min(next, std::max(now_ + 1, data_until_));
        now_ = next;
        deliver_due();
    }
}

void ControllerRig::run_link_for(uint64_t clocks) {
    const uint64_t until = now_ + clocks;
    while (now_ < until) {
        modem_link_step();
        console_drain();
        advance(std::min<uint64_t>(kClocksPerMs / 10, until - now_));
    }
}

void ControllerRig::type(const std::string& bytes) {
    for (const char c : bytes) {
        // The byte must be in place before the handler runs, because the handler's read of the
        // data register is answered from it.
        uart0_rx_ = static_cast<uint8_t>(c);
        UART_handler();
    }
}

void ControllerRig::modem_says(const std::string& bytes) {
    for (const char c : bytes) {
        uart5_rx_ = static_cast<uint8_t>(c);
        UART5_handler();
    }
}

void ControllerRig::on_read(uint32_t address, uint32_t& result) {
    if (address == kUart0Dr) {
        result = uart0_rx_;
    } else if (address == kUart5Dr) {
        result = uart5_rx_;
    } else if (address == kModemClock) {
        // Time passes on each read, so a firmware loop that only watches this clock still reaches
        // its timeout. Due bytes are delivered before the value is returned, like an interrupt
        // inside the loop.
        now_ += poll_step;
        deliver_due();
        // The timer counts down, so elapsed time is inverted: now_ = 1600 reads as 0xFFFFF9BF.
        result = ~static_cast<uint32_t>(now_);
    } else if (address == kLcdDelayFlag) {
        // TIMER0 as a one-shot: its flag rises load + 1 clocks after TAEN was set, and the timer
        // then stops; writing GPTMCTL 0 stops it, GPTMICR clears the flag.
        if (on_lcd_delay_poll) on_lcd_delay_poll();
        now_ += lcd_poll_step;
        deliver_due();
        // With a load of 639 and 40 clocks per poll, the flag rises on the 16th poll, at 640
        // clocks.
        if (lcd_timer_running_ && now_ - lcd_timer_started_ >= regs_.value(kLcdDelayLoad) + 1) {
            lcd_timer_running_ = false;
            lcd_timer_flag_ = true;
        }
        result = lcd_timer_flag_ ? 1 : 0;
        // Turns an endless wait into a test failure; the count restarts at each write to GPTMCTL.
        if (++lcd_flag_polls_ > 100'000) throw std::runtime_error("the LCD delay wait never ends");
    }
}

void ControllerRig::on_write(uint32_t address, uint32_t value) {
    if (address == kUart0Dr) {
        console_.push_back(static_cast<char>(value & 0xFF));
    } else if (address == kUart5Dr) {
        modem_receives(static_cast<uint8_t>(value & 0xFF));
    } else if (address == kLcdDelayControl) {
        lcd_timer_running_ = (value & 1) != 0;
        lcd_timer_started_ = now_;
        lcd_flag_polls_ = 0;
    } else if (address == kLcdDelayClear) {
        if ((value & 1) != 0) lcd_timer_flag_ = false;
    } else if (address == kPortAData) {
        // The module takes RS and the data bus when E (PA7) falls.
        if ((port_a_before_ & 0x80) != 0 && (value & 0x80) == 0) {
            // RS comes from the same write that lowers E, but the data comes from port B as it
            // stands, so the firmware must set port B first.
            lcd_taken_.push_back({(value & 0x40) != 0, static_cast<uint8_t>(regs_.value(kPortBData))});
        }
        port_a_before_ = value;
    }
}

void ControllerRig::deliver_due() {
    if (delivering_) return;
    delivering_ = true;
    // The digit timer (TIMER1) ticks every millisecond while it runs.
    constexpr uint32_t kDigitTimerControl = tm4c::TIMER1_BASE + tm4c::GPTMCTL;
    while (now_ >= next_digit_tick_) {
        next_digit_tick_ += kClocksPerMs;
        if ((regs_.value(kDigitTimerControl) & 1) != 0) Timer_7seg_handler();
    }
    while (!to_firmware_.empty() && to_firmware_.front().first <= now_) {
        uart5_rx_ = to_firmware_.front().second;
        to_firmware_.pop_front();
        UART5_handler();
    }
    if (input_ == Input::data && now_ >= data_until_) {
        modem_.bodies.push_back(partial_);
        partial_.clear();
        input_ = Input::command;
        schedule("\r\nOK\r\n", modem_.answer_delay);
        answer_due_ = last_scheduled_;
    }
    delivering_ = false;
}

void ControllerRig::schedule(const std::string& bytes, uint64_t delay) {
    // Starting no earlier than one frame after the last queued byte keeps the queue sorted, which
    // delivery from the front relies on. On an idle line at time 0, a six-byte OK answer delayed
    // 32,000 clocks ends at 32,000 + 5 * 1390 = 38,950.
    uint64_t at = std::max(now_ + delay, last_scheduled_ + kFrame);
    for (const char c : bytes) {
        to_firmware_.emplace_back(at, static_cast<uint8_t>(c));
        last_scheduled_ = at;
        at += kFrame;
    }
}

void ControllerRig::modem_receives(uint8_t byte) {
    if (input_ == Input::command && modem_.corrupt_at >= 0 && partial_.size() == static_cast<size_t>(modem_.corrupt_at) &&
        byte != '\r') {
        byte = static_cast<uint8_t>(modem_.corrupt_to);  // damaged on its way in
        modem_.corrupt_at = -1;
    }
    if (input_ == Input::text && byte == 0x1B && modem_.escape_as_ctrl_z) {
        byte = 0x1A;  // one bit damaged on its way in: the text is sent
        modem_.escape_as_ctrl_z = false;
    }
    modem_.raw.push_back(static_cast<char>(byte));
    if (modem_.silent) return;
    switch (input_) {
    case Input::command:
        if (!modem_.drop_after.empty() && partial_ == modem_.drop_after) {
            modem_.drop_after.clear();  // lost on its way in: neither echoed nor taken
            return;
        }
        if (modem_.echo_drop_at >= 0 && partial_.size() == static_cast<size_t>(modem_.echo_drop_at)) {
            modem_.echo_drop_at = -1;  // lost on its way back
        } else if (modem_.echo) {
            schedule(std::string(1, static_cast<char>(byte)), 0);
        }
        if (byte == 0x1B) {
            ++modem_.escapes;
            partial_.clear();
            return;
        }
        if (byte == '\r') {
            const std::string line = partial_;
            partial_.clear();
            modem_.lines.push_back(line);
            // The modem is back in command state once its result code has come; the line feed
            // that ends the result may still be on its way.
            if (now_ + kFrame < answer_due_) ++modem_.lines_while_busy;
            modem_answers(line);
        } else {
            partial_.push_back(static_cast<char>(byte));
        }
        return;
    case Input::text:
        if (byte == 0x1A) {
            modem_.texts.push_back(partial_);
            partial_.clear();
            input_ = Input::command;
            schedule(modem_.bare_message_ok ? "\r\nOK\r\n" : "\r\n+CMGS: 7\r\n\r\nOK\r\n", modem_.message_delay);
            answer_due_ = last_scheduled_;
        } else if (byte == 0x1B) {
            ++modem_.escapes;
            partial_.clear();
            input_ = Input::command;
            if (!modem_.silent_escape) {
                schedule("\r\nOK\r\n", modem_.answer_delay);  // the text abandoned
                answer_due_ = last_scheduled_;
            }
        } else {
            if (modem_.echo_everything) schedule(std::string(1, static_cast<char>(byte)), 0);
            partial_.push_back(static_cast<char>(byte));
        }
        return;
    case Input::data:
        if (modem_.echo_everything) schedule(std::string(1, static_cast<char>(byte)), 0);
        partial_.push_back(static_cast<char>(byte));
        if (partial_.size() == data_size_) {  // all it takes: what follows is command input
            modem_.bodies.push_back(partial_);
            partial_.clear();
            input_ = Input::command;
            schedule("\r\nOK\r\n", modem_.answer_delay);
            answer_due_ = last_scheduled_;
        }
        return;
    }
}

void ControllerRig::modem_answers(const std::string& received) {
    // A modem takes the "AT" of a command line in either case.
    std::string line = received;
    if (line.size() >= 2 && (line[0] == 'a' || line[0] == 'A') && (line[1] == 't' || line[1] == 'T')) line.replace(0, 2, "AT");
    const auto starts = [&](const std::string& p) { return line.rfind(p, 0) == 0; };
    if (!modem_.ignore_for.empty() && starts(modem_.ignore_for)) return;
    uint64_t delay = modem_.answer_delay;
    for (auto it = modem_.delay_for.begin(); it != modem_.delay_for.end(); ++it) {
        if (starts(it->first)) {
            delay = it->second;
            if (modem_.delay_once) modem_.delay_for.erase(it);
            break;
        }
    }
    // The final answer (or prompt) is due when its last byte has been delivered.
    struct NoteDue {
        ControllerRig& rig;
        ~NoteDue() { rig.answer_due_ = std::max(rig.answer_due_, rig.last_scheduled_); }
    } note_due{*this};
    if (!modem_.error_for.empty() && starts(modem_.error_for)) {
        schedule("\r\n" + modem_.error_text + "\r\n", delay);
        return;
    }
    if (line == "ATE0" || line == "ATE") modem_.echo = false;
    if (line == "ATE1") modem_.echo = true;
    if (starts("AT+CMGS=")) {
        if (modem_.no_prompt) return;
        schedule("\r\n> ", delay);
        ++modem_.prompts;
        input_ = Input::text;
        return;
    }
    if (starts("AT+HTTPDATA=")) {
        if (modem_.no_download) return;
        schedule("\r\nDOWNLOAD\r\n", delay);
        input_ = Input::data;
        data_size_ = modem_.data_size_taken;
        data_until_ = now_ + delay + 2000 * kClocksPerMs;
        return;
    }
    schedule("\r\nOK\r\n", delay);
}

}  // namespace sudora::test
