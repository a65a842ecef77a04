// Character LCD: data on PB0-PB7, RS on PA6, E on PA7; the module takes a byte when E falls.
//
// Every operation starts by raising E and ends with E low. Raising E first gives the first
// instruction its falling edge (from reset E is low, and a module that missed the function set
// stays in 1-line mode); leaving E low means the seven-segment step, which drives PA7 low, can
// never make a falling edge of its own and write a stray byte into the display.
#include "lcd_driver.hpp"

#include "actuators.hpp"
#include "interrupt_handlers.hpp"
#include "loop_wake.hpp"
#include "serial_output.hpp"
#include "status_frame.hpp"
#include "text_helpers.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using actuators::timer_ctl;
using text::length_of;

extern "C" {
volatile int32_t next_instr_rdy;
}

namespace {

inline uint32_t porta_data() { return gpio(GPIO_PORTA_BASE, GPIODATA); }
inline uint32_t portb_data() { return gpio(GPIO_PORTB_BASE, GPIODATA); }

constexpr uint32_t LCD_E = 0x80;
constexpr uint32_t LCD_RS = 0x40;

void lcd_port_a(uint32_t pattern) { reg_write(porta_data(), (reg_read(porta_data()) & ~0xF0u) | pattern); }
void lcd_port_b(uint32_t byte) { reg_write(portb_data(), byte); }

// Instruction, plain form: the byte falls in at E low, E rises again afterwards.
void lcd_plain(uint32_t byte, int sel) {
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(sel);
    lcd_port_a(LCD_E);
}
// Instruction, framed form.
void lcd_framed(uint32_t byte) {
    lcd_port_a(LCD_E);
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(0);
    lcd_port_a(LCD_E);
}
// Instruction that ends an operation: framed, but E stays low afterwards.
void lcd_last(uint32_t byte, int sel) {
    lcd_port_a(LCD_E);
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(sel);
}
void lcd_data(char c) {
    lcd_port_a(LCD_E | LCD_RS);
    lcd_port_b(static_cast<unsigned char>(c));
    lcd_port_a(LCD_RS);
    start_lcd_delay(0);
    lcd_port_a(LCD_E | LCD_RS);
}

}  // namespace

// Waits 26240 + 1 clocks (sel 1) or 640 + 1 clocks (else) on TIMER0, polled; the serial
// output keeps draining meanwhile. Only the main loop uses TIMER0.
extern "C" void start_lcd_delay(int sel) {
    reg_write(TIMER0_BASE + GPTMCTL, 0);
    reg_write(TIMER0_BASE + GPTMCFG, GPTMCFG_SPLIT);
    reg_write(TIMER0_BASE + GPTMTAMR, GPTMTAMR_ONESHOT);
    reg_write(TIMER0_BASE + GPTMTAILR, sel == 1 ? 26240u : 640u);
    reg_write(TIMER0_BASE + GPTMCTL,
              (reg_read(TIMER0_BASE + GPTMCTL) & ~0x3u) | GPTMCTL_TAEN | GPTMCTL_TASTALL);
    while ((reg_read(TIMER0_BASE + GPTMRIS) & GPTMRIS_TATORIS) == 0) console_drain();
    reg_write(TIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
}

extern "C" void LCD_init(void) {
    timer_ctl(TIMER1_BASE, 0);
    lcd_port_a(LCD_E);
    lcd_plain(0x3C, 1);  // 8-bit bus, 2 lines
    lcd_plain(0x08, 0);  // display off
    lcd_plain(0x01, 1);  // clear
    lcd_plain(0x06, 0);  // increment, no shift
    lcd_port_b(0x0F);    // display, cursor and blink on; E left low
    lcd_port_a(0x00);
    start_lcd_delay(0);
    timer_ctl(TIMER1_BASE, GPTMCTL_TAEN);
}

extern "C" void Put_string(void) {
    const int32_t len1 = length_of(LCD1, 39);
    const int32_t len2 = length_of(LCD2, 39);
    int32_t count = 0;
    int32_t lno = 0;
    int32_t finish = 0;
    const int32_t fin1 = len1 + len2;

    timer_ctl(TIMER3_BASE, 0);
    lcd_framed(0x80);  // start of line 1
    while (finish != fin1) {
        if (lno == 0) {
            lcd_data(LCD1[count]);
            ++count;
            ++finish;
            if (count == len1) {
                lno = 1;
                count = 0;
            }
        } else {
            if (count == 0) lcd_framed(0xC0);  // start of line 2
            lcd_data(LCD2[count]);
            ++count;
            ++finish;
        }
    }
    lcd_last(0x80, 0);  // back to address 0; E left low
    timer_ctl(TIMER3_BASE, GPTMCTL_TAEN);
}

extern "C" void Timer_LCD_handler(void) {
    next_instr_rdy = 1;
    reg_write(TIMER2_BASE + GPTMICR, GPTMICR_TATOCINT);
    loop_wake();
}

extern "C" void scroll_step(void) {
    if (next_instr_rdy != 1) return;
    Put_string();
    next_instr_rdy = 0;
    lcd_last(0x18, 0);  // shift the display one position left
}
