// Start-up of the core_probe image: the common reset code, no wired interrupt.
#include "tm4c123gh6pm_startup.hpp"

namespace {
constexpr tm4c::startup::VectorLayout kLayout = tm4c::startup::vector_layout(nullptr, 0);
}

extern "C" __attribute__((section(".intvecs"), used))
const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
    TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
