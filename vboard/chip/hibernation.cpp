/*
 * Computes the real-time clock from the board clock on demand, so nothing has to tick. The count
 * is anchor_ticks_ plus the time since anchor_, and whatever changes the rate or the running state
 * must call rebase() first, while the old settings still apply.
 */
#include "chip/hibernation.hpp"

namespace vboard {

void Hibernation::power_on() {
    ctl_ = 0;
    rtcm0_ = 0;
    rtct_ = 0x7FFF;
    for (auto& d : data_) d = 0;
    anchor_ = clock_.now();
    anchor_ticks_ = 0;
}

std::uint64_t Hibernation::ticks() const {
    if (!running()) return anchor_ticks_;
    // ticks = cycles * 32768 / (16e6 * (1 + ppm / 1e6)), exactly, in integers.
    const unsigned __int128 gone = clock_.now() - anchor_;
    const unsigned __int128 num = gone * kTicksPerSecond * 1'000'000u;
    const unsigned __int128 den = static_cast<unsigned __int128>(kCpuHz) * static_cast<std::uint64_t>(1'000'000 + ppm_);
    return anchor_ticks_ + static_cast<std::uint64_t>(num / den);
}

void Hibernation::rebase() {
    anchor_ticks_ = ticks();
    anchor_ = clock_.now();
}

void Hibernation::set_system_clock_error_ppm(std::int64_t ppm) {
    // Keeps the divisor in ticks() above zero.
    if (ppm <= -1'000'000) ppm = -999'999;  // a clock that stopped altogether is not a rate
    rebase();
    ppm_ = ppm;
}

std::uint32_t Hibernation::read(std::uint32_t offset, unsigned /*size*/) {
    offset &= ~3u;
    if (offset >= DATA && offset < DATA_END) return data_[(offset - DATA) / 4];
    switch (offset) {
        case RTCC: return static_cast<std::uint32_t>(ticks() / kTicksPerSecond);
        case RTCM0: return rtcm0_;
        case CTL: return ctl_ | CTL_WRC;
        case RTCT: return rtct_;
        case RTCSS: return Rtcss::RTCSSC.value(static_cast<std::uint32_t>(ticks() % kTicksPerSecond));
        default: unmodelled_.note(name(), offset, false); return 0;
    }
}

void Hibernation::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
    offset &= ~3u;
    if (offset >= DATA && offset < DATA_END) {
        data_[(offset - DATA) / 4] = value;
        return;
    }
    switch (offset) {
        case RTCLD:
            // Moving the anchor as well drops the cycles already elapsed, so the loaded second
            // starts whole.
            anchor_ = clock_.now();
            anchor_ticks_ = static_cast<std::uint64_t>(value) * kTicksPerSecond;
            return;
        case RTCM0: rtcm0_ = value; return;
        case CTL:
            // Banks the ticks so far before RTCEN or CLK32EN changes; a stopped counter then holds
            // that value.
            rebase();
            ctl_ = value & ~CTL_WRC;
            return;
        case RTCT: rtct_ = RTCT_TRIM.get(value); return;
        default: unmodelled_.note(name(), offset, true); return;
    }
}

}  // namespace vboard
