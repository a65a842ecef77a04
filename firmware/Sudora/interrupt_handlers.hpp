// The eleven interrupt handlers of the controller that its vector table names, each defined in
// the module it serves (console_line, seven_segment, lcd_driver, run_interrupts, modem_link);
// this header gives them C linkage so that the table, the map file and the virtual board's
// symbol look-ups all see these plain names.
#pragma once

extern "C" {

void UART_handler(void);        // interrupt 5, UART0: console input
void Timer_7seg_handler(void);  // interrupt 21, TIMER1A: digit multiplexing
void Timer_LCD_handler(void);   // interrupt 23, TIMER2A: LCD scroll request
void Switch_handler(void);      // interrupt 30, GPIO Port F: push-buttons
void Timer_LED_handler(void);   // interrupt 35, TIMER3A: run LED blink
void UART5_handler(void);       // interrupt 61, UART5: modem input (priority 3)
void Timer_0_8shandler(void);   // interrupt 70, TIMER4A: upload chain, data wait
void Timer_1shandler(void);     // interrupt 92, TIMER5A: upload chain, action
void Timer_main_handler(void);  // interrupt 94, WTIMER0A: wash countdown
void Timer_1_2shandler(void);   // interrupt 96, WTIMER1A: upload chain, action wait
void Timer_10shandler(void);    // interrupt 98, WTIMER2A: upload tick

}  // extern "C"
