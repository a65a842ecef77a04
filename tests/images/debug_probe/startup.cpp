// Start-up of the debug_probe image: the common reset code, GPIO Port F's entry (interrupt 30)
// wired to the tick handler.
#include "tm4c123gh6pm_startup.hpp"

extern "C" void ProbeTick_Handler(void);

namespace {
constexpr tm4c::startup::WiredInterrupt kWired[] = {{30, ProbeTick_Handler}};
constexpr tm4c::startup::VectorLayout kLayout = tm4c::startup::vector_layout(kWired);
}  // namespace

extern "C" __attribute__((section(".intvecs"), used))
const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
    TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
