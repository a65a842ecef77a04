// Start-up of the exc_model image: the common reset code, interrupts 0-3 wired to the four
// logging handlers, SVCall to a logging handler of its own.
#include "tm4c123gh6pm_startup.hpp"

extern "C" void Irq0_Handler(void);
extern "C" void Irq1_Handler(void);
extern "C" void Irq2_Handler(void);
extern "C" void Irq3_Handler(void);
extern "C" void Svc_Handler(void);

namespace {
constexpr tm4c::startup::WiredInterrupt kWired[] = {
    {0, Irq0_Handler}, {1, Irq1_Handler}, {2, Irq2_Handler}, {3, Irq3_Handler}};
consteval tm4c::startup::VectorLayout layout_with_svc() {
    tm4c::startup::VectorLayout l = tm4c::startup::vector_layout(kWired);
    l.entries[11] = Svc_Handler;  // SVCall
    return l;
}
constexpr tm4c::startup::VectorLayout kLayout = layout_with_svc();
}  // namespace

extern "C" __attribute__((section(".intvecs"), used))
const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
    TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
