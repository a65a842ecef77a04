// The register writes behind the controller's actuators and timers, shared by run control, the
// run-time handlers, the LCD driver and the start-up.
#pragma once

#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

namespace actuators {

inline uint32_t portf_data() { return tm4c::gpio(tm4c::GPIO_PORTF_BASE, tm4c::GPIODATA); }

inline void timer_ctl(uint32_t base, uint32_t value) { tm4c::reg_write(base + tm4c::GPTMCTL, value); }

inline void wash_timer(bool on) { timer_ctl(tm4c::WTIMER0_BASE, on ? tm4c::GPTMCTL_TAEN : 0); }
inline void blink_timer(bool on) { timer_ctl(tm4c::TIMER3_BASE, on ? tm4c::GPTMCTL_TAEN : 0); }
inline void upload_timer(bool on) { timer_ctl(tm4c::WTIMER2_BASE, on ? tm4c::GPTMCTL_TAEN : 0); }

inline void motor_on() {
    tm4c::reg_set_bits(tm4c::PWM1_BASE + tm4c::PWM0CTL, tm4c::PWM0CTL_ENABLE);
    tm4c::reg_write(tm4c::PWM1_BASE + tm4c::PWMENABLE, tm4c::PWMENABLE_PWM0EN);
}
inline void motor_off() {
    tm4c::reg_clear_bits(tm4c::PWM1_BASE + tm4c::PWM0CTL, tm4c::PWM0CTL_ENABLE);
    tm4c::reg_write(tm4c::PWM1_BASE + tm4c::PWMENABLE, 0);
}

inline constexpr uint32_t LED_BITS = 0x0E;
inline constexpr uint32_t LED_GREEN = 0x08;
inline void led_white() { tm4c::reg_write(portf_data(), LED_BITS); }
inline void led_off() { tm4c::reg_clear_bits(portf_data(), LED_BITS); }

}  // namespace actuators
