// Sudora's start-up module: the common reset code and the vector table with the controller's
// eleven interrupt handlers (defined in the controller's modules), and with the self-test option
// the watchdog's.
#include "interrupt_handlers.hpp"
#include "tm4c123gh6pm_startup.hpp"
#if defined(SUDORA_SELFTEST)
#include "selftest.hpp"
#endif

namespace {
constexpr tm4c::startup::WiredInterrupt kWired[] = {
    {5, UART_handler},          // UART0: console input
    {21, Timer_7seg_handler},   // TIMER1A: digit timer
    {23, Timer_LCD_handler},    // TIMER2A: scroll timer
    {30, Switch_handler},       // GPIO Port F: push-buttons
    {35, Timer_LED_handler},    // TIMER3A: blink timer
    {61, UART5_handler},        // UART5: modem input
    {70, Timer_0_8shandler},    // TIMER4A: data wait timer
    {92, Timer_1shandler},      // TIMER5A: action timer
    {94, Timer_main_handler},   // WTIMER0A: wash timer
    {96, Timer_1_2shandler},    // WTIMER1A: action wait timer
    {98, Timer_10shandler},     // WTIMER2A: upload timer
#if defined(SUDORA_SELFTEST)
    {18, WDT0_handler},         // WDT0: watchdog time-out
#endif
};
constexpr tm4c::startup::VectorLayout kLayout = tm4c::startup::vector_layout(kWired);
}  // namespace

extern "C" __attribute__((section(".intvecs"), used))
const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
    TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
