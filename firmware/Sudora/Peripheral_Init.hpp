// Board set-up of the controller: the eight periodic timers, the LED and push-buttons on Port F,
// the motor drive (PWM1 generator 0 on PD0, direction on PA2/PA3), and the seven-segment driver
// functions (segments on PB0-PB7, position selects on PA4-PA7).
//
// Every timer set-up leaves its timer configured, periodic, time-out interrupt unmasked, NVIC
// priority 5 and enabled, but stopped (GPTMCTL 0): start it by writing TAEN to GPTMCTL.
#pragma once

extern "C" {

void Timer_Main_init(void);  // WTIMER0, wash timer: 1 s, interrupt 94
void Timer_7seg_init(void);  // TIMER1, digit timer: 1 ms (16-bit), interrupt 21
void Timer_LCD_init(void);   // TIMER2, scroll timer: 1 s, interrupt 23
void Timer_LED_init(void);   // TIMER3, blink timer: 0.5 s, interrupt 35
void Timer_log_0_8s(void);   // TIMER4, data wait timer: 4 s, interrupt 70
void Timer_log_1s(void);     // TIMER5, action timer: 4 s, interrupt 92
void Timer_log_1_2s(void);   // WTIMER1, action wait timer: 4 s, interrupt 96
void Timer_log_10s(void);    // WTIMER2, upload timer: 30 s, interrupt 98

void LED_SW_init(void);  // PF1-PF3 LED outputs (off), PF0/PF4 buttons: falling edge, interrupt 30
void pwm_init(void);     // PD0 = M1PWM0, 250 kHz, period 51, high 25; stopped; PA3 high, PA2 low

void seg7_init(void);               // PB0-PB7 and PA4-PA7 digital outputs
unsigned int DispMap(int n);        // segment code of digit n (bit 0 = a .. bit 7 = point); 0x40 else
void seg7Disp1(int n);              // position 1 (PA4)
void seg7Disp10(int n);             // position 10 (PA5), decimal point lit
void seg7Disp100(int n);            // position 100 (PA6)
void seg7Disp1000(int n);           // position 1000 (PA7)

}  // extern "C"
