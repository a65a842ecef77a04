// Start-up of the cov_probe image: the common reset code, interrupt 30 wired to the probe's
// handler.
#include "tm4c123gh6pm_startup.hpp"

extern "C" void Probe_Handler(void);

namespace {
constexpr tm4c::startup::WiredInterrupt kWired[] = {{30, Probe_Handler}};
constexpr tm4c::startup::VectorLayout kLayout = tm4c::startup::vector_layout(kWired);
}  // namespace

extern "C" __attribute__((section(".intvecs"), used))
const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
    TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
