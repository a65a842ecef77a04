// The washing-machine controller's board: the chip, the evaluation board's LED and buttons, and
// what the controller drives: the operator's terminal on UART0, the LCD and the seven-segment
// display on their GPIO pins, the motor drive on PWM1's PD0, and the modem on UART5 with the
// cloud service its HTTP requests reach.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "board/board.hpp"
#include "board/launchpad_parts.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem.hpp"
#include "parts/modem_faults.hpp"

namespace vboard {

class Hd44780Lcd;
class MotorDrive;
class OperatorTerminal;
class SevenSegmentDisplay;

struct SudoraOptions {
    // The modem on UART5 and the cloud service its HTTP requests reach. Unless `cloud` is given,
    // the service answers for the update host and checks the write key that the loaded image
    // itself sends (board/image_account.hpp), and the modem redacts that key in everything it
    // logs. Faults: see parts/modem_faults.hpp for the text form.
    ModemConfig modem = {};
    std::optional<CloudConfig> cloud = {};
    ModemFaultPlan modem_faults = {};
    // Without it nothing is on UART5 (modem() and cloud() then throw std::logic_error), for a
    // test that plays the modem itself.
    bool connect_modem = true;
    // Contact bounce of every press and release of both buttons that does not give its own.
    ContactBounce button_bounce = {};
};

class SudoraBoard final : public Board {
public:
    explicit SudoraBoard(BoardOptions options = {}, SudoraOptions sudora = {});
    ~SudoraBoard() override;

    const SudoraOptions& sudora_options() const { return sudora_; }
    RgbLed& led() { return parts_.led; }
    PushButton& button_pf0() { return parts_.pf0; }
    PushButton& button_pf4() { return parts_.pf4; }
    PushButton& button(const std::string& name) override;
    OperatorTerminal& terminal() { return *terminal_; }  // on UART0
    OperatorTerminal* console() override { return terminal_.get(); }
    Hd44780Lcd& lcd() { return *lcd_; }
    SevenSegmentDisplay& seg7() { return *seg7_; }
    MotorDrive& motor() { return *motor_; }
    Modem& modem();  // on UART5
    bool has_modem() const { return modem_ != nullptr; }
    CloudService& cloud();
    std::string secret_key() const override { return cloud_ ? cloud_->config().write_key : std::string(); }

protected:
    void image_loading(const ElfImage& image) override;

private:
    SudoraOptions sudora_;
    LaunchPadParts parts_;
    std::unique_ptr<OperatorTerminal> terminal_;
    std::unique_ptr<Hd44780Lcd> lcd_;
    std::unique_ptr<SevenSegmentDisplay> seg7_;
    std::unique_ptr<MotorDrive> motor_;
    std::unique_ptr<CloudService> cloud_;
    std::unique_ptr<Modem> modem_;
};

}  // namespace vboard
