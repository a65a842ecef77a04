/*
 * Wires the controller's peripherals to the chip's pins and UARTs and settles which account the
 * cloud service answers for. Options that give a cloud configuration decide it at construction;
 * otherwise each image sets it as it loads. The cloud service and the modem exist together or not
 * at all, and their accessors throw when they don't.
 */
#include "board/sudora_board.hpp"

#include <stdexcept>

#include "board/image_account.hpp"
#include "chip/uart.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "parts/seven_segment_display.hpp"

namespace vboard {

// parts_ reads the bounce from sudora_, so sudora_ must stay declared before it in the class.
SudoraBoard::SudoraBoard(BoardOptions options, SudoraOptions sudora)
    : Board(std::move(options)), sudora_(std::move(sudora)), parts_(pins(), clock(), events(), sudora_.button_bounce) {
    terminal_ = std::make_unique<OperatorTerminal>(chip().uart(0), clock(), &events());
    lcd_ = std::make_unique<Hd44780Lcd>(pins(), clock(), &events());
    seg7_ = std::make_unique<SevenSegmentDisplay>(pins(), clock(), &events());
    motor_ = std::make_unique<MotorDrive>(pins(), clock(), &events());
    if (sudora_.connect_modem) {
        // Made before the modem, which is handed a plain pointer to it; the members' order also
        // destroys the modem first.
        cloud_ = std::make_unique<CloudService>(clock(), events(), sudora_.cloud.value_or(CloudConfig{}));
        ModemConfig modem_config = sudora_.modem;
        // A secret in the modem's own options takes precedence over the cloud's key.
        if (modem_config.secret.empty() && sudora_.cloud) modem_config.secret = sudora_.cloud->write_key;
        modem_ = std::make_unique<Modem>(clock(), chip().uart(5), events(), cloud_.get(), std::move(modem_config));
        modem_->set_faults(sudora_.modem_faults);
    }
}

// Defined here because the header only declares several of the parts, and unique_ptr needs the
// complete types to delete them.
SudoraBoard::~SudoraBoard() = default;

void SudoraBoard::image_loading(const ElfImage& image) {
    // A given cloud configuration is never replaced by the image's account. A cloud service here
    // also means a modem, so modem_ can be used below.
    if (!cloud_ || sudora_.cloud) return;
    ImageAccount account = read_image_account(image);
    const std::string key = account.write_key.value_or("");
    cloud_->set_account(account.update_host.value_or(""), key);
    if (sudora_.modem.secret.empty()) modem_->set_secret(key);
}

PushButton& SudoraBoard::button(const std::string& name) {
    if (PushButton* b = parts_.button(name)) return *b;
    throw std::invalid_argument("no button \"" + name + "\" (the board has PF0 and PF4)");
}

Modem& SudoraBoard::modem() {
    if (!modem_) throw std::logic_error("this board has no modem on UART5");
    return *modem_;
}

CloudService& SudoraBoard::cloud() {
    if (!cloud_) throw std::logic_error("this board has no modem on UART5, so no cloud service");
    return *cloud_;
}

}  // namespace vboard
