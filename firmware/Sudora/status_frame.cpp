// Status frames. The render step writes each field by a fixed run of character stores and never
// a terminator, so both texts keep their template lengths (30 and 33 characters) for good.
#include "status_frame.hpp"

#include "machine_state.hpp"
#if defined(SUDORA_SELFTEST)
#include "selftest.hpp"
#endif

extern "C" {
char LCD1[40];
char LCD2[40];
}

namespace {

constexpr char LCD1_TEMPLATE[] = "TMODE:______ DOOR:_____ DET:_ ";
constexpr char LCD2_TEMPLATE[] = "STATUS:________ MODE:_______ ER:_";
static_assert(sizeof(LCD1_TEMPLATE) == 31 && sizeof(LCD2_TEMPLATE) == 34);

void put_field(char* frame, int32_t at, const char* text) {
    for (int32_t i = 0; text[i] != 0; ++i) frame[at + i] = text[i];
}

}  // namespace

extern "C" void frames_init(void) {
    for (uint32_t i = 0; i < sizeof(LCD1_TEMPLATE); ++i) LCD1[i] = LCD1_TEMPLATE[i];
    for (uint32_t i = 0; i < sizeof(LCD2_TEMPLATE); ++i) LCD2[i] = LCD2_TEMPLATE[i];
}

extern "C" void render_step(void) {
    static constexpr const char* PROGRAMME[] = {"______", "Light_", "Normal", "HeavY_"};
    static constexpr const char* DOOR[] = {"Open_", "Close"};
    static constexpr const char* RUN[] = {"Idle_____", "Running__", "Paused___"};
    static constexpr const char* STAGE[] = {"_______", "Spin___", "Wash___", "Prewash"};

    const int32_t programme = state.mode;
    if (programme >= 0 && programme <= 3) put_field(LCD1, 6, PROGRAMME[programme]);
    const int32_t door = state.door;
    if (door == 0 || door == 1) put_field(LCD1, 18, DOOR[door]);
    const int32_t detergent = state.detergent;
    if (detergent == 0 || detergent == 1) LCD1[28] = static_cast<char>('0' + detergent);
    const int32_t run = state.run_state;
    if (run >= 0 && run <= 2) put_field(LCD2, 7, RUN[run]);
    if (state.wash_complete == 1) put_field(LCD2, 7, "Complete_");
    if (mode >= 0 && mode <= 3) put_field(LCD2, 21, STAGE[mode]);
    if (error >= 0 && error <= 7) LCD2[32] = static_cast<char>('0' + error);
#if defined(SUDORA_SELFTEST)
    if (selftest_fault() != 0) LCD2[32] = selftest_fault();  // the safe state's fault code
#endif
}
