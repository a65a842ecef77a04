// A small bench for the controller module compiled for the host: the register fake, a simulated
// clock that moves whenever the firmware reads its modem clock (WTIMER3) or waits on the LCD
// delay timer, the digit timer's tick every millisecond of it while TIMER1 runs, a scripted modem on UART5 whose answers arrive as UART5_handler calls (the way the
// priority-3 interrupt preempts a waiting loop), the console's bytes, and an LCD decoder that
// records every byte the module takes (RS and PB0-PB7 at each falling edge of PA7).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "register_fake.hpp"

namespace sudora::test {

inline constexpr uint64_t kClocksPerMs = 16000;

// Stands in for the GSM modem: echo, OK, the "> " prompt and the "DOWNLOAD" data prompt, with
// faults to choose.
struct FakeModem {
    bool silent = false;            // answers nothing at all
    std::string error_for;          // commands starting with this get "ERROR" (or error_text)
    std::string error_text = "ERROR";
    bool no_prompt = false;         // AT+CMGS gets no "> "
    bool no_download = false;       // AT+HTTPDATA gets no "DOWNLOAD"
    bool echo = true;               // E1 from power-up
    bool echo_everything = false;   // also echoes message text and request data (a faulty modem)
    uint64_t answer_delay = 2 * kClocksPerMs;
    uint64_t message_delay = 2 * kClocksPerMs;  // from 0x1A to "+CMGS: n" and OK
    bool bare_message_ok = false;   // a message's answer is OK alone (its "+CMGS: n" lost)
    int echo_drop_at = -1;          // the echo of the byte at this place of the next command line is lost (once)
    bool silent_escape = false;     // an ESC in text entry gets no OK (that answer lost)
    bool escape_as_ctrl_z = false;  // the next ESC in text entry arrives as 0x1A (once)
    std::string drop_after;         // the byte after this start of a command line is lost (once)
    int corrupt_at = -1;            // the byte at this place of the next command line arrives as
    char corrupt_to = 0;            // this one instead (once)
    // Answer delays of their own for commands starting with a prefix (the first match counts).
    std::vector<std::pair<std::string, uint64_t>> delay_for;
    bool delay_once = false;        // each delay_for entry delays its command's first answer only
    std::string ignore_for;         // commands starting with this get no answer at all
    // The size AT+HTTPDATA's data entry takes (its command announces 70): a smaller one is a
    // size damaged on its way in; the bytes beyond it are taken as a command line.
    size_t data_size_taken = 70;

    std::vector<std::string> lines;   // command lines received, without their CR
    std::vector<std::string> texts;   // message texts, without the 0x1A
    std::vector<std::string> bodies;  // request data of AT+HTTPDATA
    std::string raw;                  // every byte received, in order
    int escapes = 0;                  // 0x1B bytes received
    int prompts = 0;                  // "> " prompts sent
    int lines_while_busy = 0;         // command lines that came before the last one's answer
};

struct TakenLcdByte {
    bool rs;
    uint8_t byte;
    bool operator==(const TakenLcdByte&) const = default;
};

class ControllerRig {
public:
    ControllerRig();
    ~ControllerRig();
    ControllerRig(const ControllerRig&) = delete;
    ControllerRig& operator=(const ControllerRig&) = delete;

    // Runs the controller's start-up and powers the modem up with it: its power-up report
    // ("RDY" ... "SMS Ready") comes 100 and 300 ms later.
    void boot();
    // boot(), then runs the link until the modem has its settings, and forgets what it saw.
    void start_up();

    // A fresh modem (its settings, what it has received and what it still has to send), the
    // register log emptied; the controller is left as it is (the link fuzzer's next input).
    void reset_modem();

    RegisterFake& regs() { return regs_; }
    FakeModem& modem() { return modem_; }
    uint64_t now() const { return now_; }
    // Lets simulated time pass, delivering whatever the modem sends meanwhile.
    void advance(uint64_t clocks);
    // Lets time pass with the modem link stepped and the serial output drained, as the main
    // loop does every pass (each step a tenth of a millisecond apart).
    void run_link_for(uint64_t clocks);

    // Console: types bytes into UART0 (each one an interrupt) and reads what was sent back.
    void type(const std::string& bytes);
    const std::string& console() const { return console_; }
    void clear_console() { console_.clear(); }
    // The modem sends these bytes now (unsolicited), each one a UART5 interrupt.
    void modem_says(const std::string& bytes);

    const std::vector<TakenLcdByte>& lcd_taken() const { return lcd_taken_; }
    void clear_lcd() { lcd_taken_.clear(); }
    bool lcd_e_high() const { return (regs_.value(kPortAData) & 0x80) != 0; }

    // Called at every poll of TIMER0's time-out flag (before the flag is read).
    std::function<void()> on_lcd_delay_poll;

    // Clock advance per read of the modem clock.
    uint64_t poll_step = kClocksPerMs / 10;
    // Clock advance per poll of the LCD delay flag (a coarser step only makes the waits take
    // fewer polls; the fuzzer uses one).
    uint64_t lcd_poll_step = 40;

    uint32_t reg(uint32_t address) const { return regs_.value(address); }

    static constexpr uint32_t kPortAData = 0x40004000 + 0x3FC;
    static constexpr uint32_t kPortBData = 0x40005000 + 0x3FC;
    static constexpr uint32_t kPortFData = 0x40025000 + 0x3FC;

private:
    void on_read(uint32_t address, uint32_t& result);
    void on_write(uint32_t address, uint32_t value);
    void modem_receives(uint8_t byte);
    void modem_answers(const std::string& line);
    void schedule(const std::string& bytes, uint64_t delay);
    void deliver_due();

    RegisterFake regs_;
    FakeModem modem_;
    uint64_t now_ = 0;
    std::string console_;
    std::vector<TakenLcdByte> lcd_taken_;
    uint32_t port_a_before_ = 0;
    bool lcd_timer_running_ = false;
    bool lcd_timer_flag_ = false;
    uint64_t lcd_timer_started_ = 0;
    uint64_t lcd_flag_polls_ = 0;
    uint8_t uart0_rx_ = 0;
    uint8_t uart5_rx_ = 0;
    std::deque<std::pair<uint64_t, uint8_t>> to_firmware_;
    uint64_t last_scheduled_ = 0;
    uint64_t next_digit_tick_ = kClocksPerMs;
    uint64_t answer_due_ = 0;  // the last answer's final byte
    bool delivering_ = false;

    enum class Input { command, text, data };
    Input input_ = Input::command;
    std::string partial_;
    size_t data_size_ = 0;
    uint64_t data_until_ = 0;
};

}  // namespace sudora::test
