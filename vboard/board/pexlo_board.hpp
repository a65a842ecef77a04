// The board the Pexlo demo runs on: the chip and the evaluation board's LED and buttons, nothing
// else on its pins.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "board/board.hpp"
#include "board/launchpad_parts.hpp"

namespace vboard {

class PexloBoard final : public Board {
public:
    explicit PexloBoard(BoardOptions options = {}, ContactBounce button_bounce = {})
        : Board(std::move(options)), button_bounce_(button_bounce), parts_(pins(), clock(), events(), button_bounce) {}

    // The bounce of every press and release that does not give its own, as the board was made.
    ContactBounce button_bounce() const { return button_bounce_; }

    RgbLed& led() { return parts_.led; }
    PushButton& button_pf0() { return parts_.pf0; }
    PushButton& button_pf4() { return parts_.pf4; }
    PushButton& button(const std::string& name) override {
        if (PushButton* b = parts_.button(name)) return *b;
        throw std::invalid_argument("no button \"" + name + "\" (the board has PF0 and PF4)");
    }

private:
    ContactBounce button_bounce_;
    LaunchPadParts parts_;
};

}  // namespace vboard
