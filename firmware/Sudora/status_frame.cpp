// Status frames. The render step writes each field by a fixed run of character stores and never
// a terminator, so both texts keep their template lengths (30 and 33 characters) for good; it
// writes a field only when its text changes.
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

// What each field holds, so that a field is written only when its text changes: an index into
// the field's table (or the character shown), TEMPLATE while it still holds the template.
constexpr int32_t TEMPLATE = -1;
constexpr int32_t LEAVE = -2;  // a value the field's table does not list: the field stays
struct rendered_fields {
    int32_t programme, door, detergent, status, stage, error_digit;
};
rendered_fields rendered;

void show(char* frame, int32_t at, const char* const* texts, int32_t wanted, int32_t& held) {
    if (wanted == LEAVE || wanted == held) return;
    put_field(frame, at, texts[wanted]);
    held = wanted;
}
void show_char(char* frame, int32_t at, int32_t wanted, int32_t& held) {
    if (wanted == LEAVE || wanted == held) return;
    frame[at] = static_cast<char>(wanted);
    held = wanted;
}

}  // namespace

extern "C" void frames_init(void) {
    for (uint32_t i = 0; i < sizeof(LCD1_TEMPLATE); ++i) LCD1[i] = LCD1_TEMPLATE[i];
    for (uint32_t i = 0; i < sizeof(LCD2_TEMPLATE); ++i) LCD2[i] = LCD2_TEMPLATE[i];
    rendered = {TEMPLATE, TEMPLATE, TEMPLATE, TEMPLATE, TEMPLATE, TEMPLATE};
}

extern "C" void render_step(void) {
    static constexpr const char* PROGRAMME[] = {"______", "Light_", "Normal", "HeavY_"};
    static constexpr const char* DOOR[] = {"Open_", "Close"};
    static constexpr const char* STATUS[] = {"Idle_____", "Running__", "Paused___", "Complete_"};
    static constexpr const char* STAGE[] = {"_______", "Spin___", "Wash___", "Prewash"};

    const int32_t programme = state.mode;
    show(LCD1, 6, PROGRAMME, programme >= 0 && programme <= 3 ? programme : LEAVE, rendered.programme);
    const int32_t door = state.door;
    show(LCD1, 18, DOOR, door == 0 || door == 1 ? door : LEAVE, rendered.door);
    const int32_t detergent = state.detergent;
    show_char(LCD1, 28, detergent == 0 || detergent == 1 ? '0' + detergent : LEAVE, rendered.detergent);
    // The completion text stands over the run state's.
    const int32_t run = state.run_state;
    const int32_t status = state.wash_complete == 1 ? 3 : (run >= 0 && run <= 2 ? run : LEAVE);
    show(LCD2, 7, STATUS, status, rendered.status);
    const int32_t stage = mode;
    show(LCD2, 21, STAGE, stage >= 0 && stage <= 3 ? stage : LEAVE, rendered.stage);
    const int32_t code = error;
    int32_t digit = code >= 0 && code <= 7 ? '0' + code : LEAVE;
#if defined(SUDORA_SELFTEST)
    if (selftest_fault() != 0) digit = selftest_fault();  // the safe state's fault code
#endif
    show_char(LCD2, 32, digit, rendered.error_digit);
}
