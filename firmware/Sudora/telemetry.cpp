// Telemetry. The loop writes field1-field4 and then publishes a copy of them in the half of a
// double buffer that the upload tick is not reading, so a tick always sends four characters of
// one and the same pass, never two seconds mixed. Only a pass whose values changed writes them.
#include "telemetry.hpp"

#include "machine_state.hpp"

extern "C" {
volatile char field1;
volatile char field2;
volatile char field3;
volatile char field4[5];
int32_t d0, d1, d2, d3;
}

namespace {
struct telemetry_snapshot {
    char run, programme, stage;
    char time[5];
};
volatile telemetry_snapshot telemetry[2];
volatile int32_t telemetry_published;  // index of the snapshot the upload tick reads
// The values the characters were last made from: a pass whose values are the same writes nothing.
struct {
    int32_t valid, run, programme, stage, time;
} telemetry_inputs;
}  // namespace

extern "C" void telemetry_read(char* run, char* programme, char* stage, char* time) {
    const volatile telemetry_snapshot& s = telemetry[telemetry_published];
    *run = s.run;
    *programme = s.programme;
    *stage = s.stage;
    for (int i = 0; i < 5; ++i) time[i] = s.time[i];
    time[4] = 0;
}

extern "C" void telemetry_step(void) {
    const int32_t run = state.run_state;
    const int32_t programme = state.mode;
    const int32_t stage = mode;
    const int32_t t = state.time;
    if (telemetry_inputs.valid != 0 && run == telemetry_inputs.run && programme == telemetry_inputs.programme &&
        stage == telemetry_inputs.stage && t == telemetry_inputs.time) {
        return;  // the characters of the last pass stand
    }
    telemetry_inputs = {1, run, programme, stage, t};
    field1 = static_cast<char>('0' + run);
    field2 = static_cast<char>('0' + programme);
    field3 = static_cast<char>('0' + stage);
    d3 = t / 1000;
    d2 = (t / 100) % 10;
    d1 = (t / 10) % 10;
    d0 = t % 10;
    field4[0] = static_cast<char>('0' + d3);
    field4[1] = static_cast<char>('0' + d2);
    field4[2] = static_cast<char>('0' + d1);
    field4[3] = static_cast<char>('0' + d0);
    field4[4] = 0;

    const int32_t next = 1 - telemetry_published;
    volatile telemetry_snapshot& s = telemetry[next];
    s.run = field1;
    s.programme = field2;
    s.stage = field3;
    for (int i = 0; i < 5; ++i) s.time[i] = field4[i];
    telemetry_published = next;
}

