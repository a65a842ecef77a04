#include "chip/uart.hpp"

#include <algorithm>

namespace vboard {

int Uart::irq_of(int index) {
    static constexpr int kIrq[8] = {5, 6, 33, 59, 60, 61, 62, 63};
    return index >= 0 && index < 8 ? kIrq[index] : -1;
}

Uart::Uart(int index, Scheduler& clock, IrqSink& irq, EventLog* log, ClockGate gate)
    : index_(index), irq_(irq_of(index)), clock_(clock), irq_sink_(irq), log_(log), gate_(std::move(gate)), unmodelled_(base_of(index), log) {}

void Uart::reset() {
    clock_.cancel(frame_event_);
    frame_event_ = 0;
    ibrd_ = fbrd_ = lcrh_ = im_ = ris_ = ilpr_ = dmactl_ = cc_ = 0;
    ctl_ = Ctl::TXE.mask() | Ctl::RXE.mask();  // transmit and receive enabled, the UART off
    ifls_ = IFLS_TXIFLSEL.value(2) | IFLS_RXIFLSEL.value(2);  // both at half full
    ibrd_live_ = fbrd_live_ = 0;
    shifting_.reset();
    tx_hold_.reset();
    rx_hold_.reset();
    rsr_ = 0;
    oe_pending_ = false;
    rx_drawn_until_ = 0;
    update_irq();
}

Cycle Uart::frame_cycles() const {
    if (!clocked() || ibrd_live_ == 0) return 0;
    const std::uint32_t word_bits = 5 + Lcrh::WLEN.get(lcrh_);
    const std::uint32_t parity_bits = Lcrh::PEN.in(lcrh_) ? 1 : 0;
    const std::uint32_t stop_bits = Lcrh::STP2.in(lcrh_) ? 2 : 1;
    const std::uint64_t bits = 1 + word_bits + parity_bits + stop_bits;
    // Bit time = clkdiv * (IBRD + FBRD / 64) clocks; clkdiv is 16, or 8 with HSE.
    const std::uint64_t clkdiv = (ctl_ & CTL_HSE) ? 8 : 16;
    const std::uint64_t sixty_fourths = 64ull * ibrd_live_ + fbrd_live_;
    return (bits * sixty_fourths * clkdiv + 32) / 64;
}

std::uint32_t Uart::flags() const {
    std::uint32_t fr = 0;
    if (shifting_ || tx_hold_) fr |= FR_BUSY;
    if (!rx_hold_) fr |= FR_RXFE;
    if (tx_hold_) fr |= FR_TXFF;
    if (rx_hold_) fr |= FR_RXFF;
    if (!tx_hold_) fr |= FR_TXFE;
    return fr;
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned) {
    switch (offset) {
    case DR: {
        if (!rx_hold_) return 0;
        const std::uint32_t v = *rx_hold_;
        rx_hold_.reset();
        ris_ &= ~INT_RX;
        update_irq();
        return v;
    }
    case RSR: return rsr_;
    case FR: return flags();
    case ILPR: return ilpr_;
    case IBRD: return ibrd_;
    case FBRD: return fbrd_;
    case LCRH: return lcrh_;
    case CTL: return ctl_;
    case IFLS: return ifls_;
    case IM: return im_;
    case RIS: return ris_;
    case MIS: return ris_ & im_;
    case DMACTL: return dmactl_;
    case CC: return cc_;
    case ICR: return 0;  // write-only
    default: unmodelled_.note(name(), offset, false); return 0;
    }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    switch (offset) {
    case DR: {
        const std::uint32_t mask = (1u << (5 + Lcrh::WLEN.get(lcrh_))) - 1;
        const auto byte = static_cast<std::uint8_t>(value & mask);
        ris_ &= ~INT_TX;
        if (tx_hold_) {
            ++tx_lost_;  // the firmware wrote without waiting for TXFF to clear
        } else {
            tx_hold_ = byte;
            if (!shifting_) start_next_frame(clock_.now());
        }
        update_irq();
        break;
    }
    case RSR: rsr_ = 0; break;  // UARTECR: any write clears the error flags
    case ILPR: ilpr_ = value & ILPR_ILPDVSR.mask(); break;
    case IBRD: ibrd_ = value & IBRD_DIVINT.mask(); break;
    case FBRD: fbrd_ = value & FBRD_DIVFRAC.mask(); break;
    case LCRH:
        lcrh_ = value & Lcrh::kBits;
        ibrd_live_ = ibrd_;
        fbrd_live_ = fbrd_;
        break;
    case CTL:
        ctl_ = value & Ctl::kBits;
        if (!shifting_ && tx_hold_) start_next_frame(clock_.now());
        break;
    case IFLS: ifls_ = value & field_bits({IFLS_TXIFLSEL, IFLS_RXIFLSEL}); break;
    case IM: im_ = value & Im::kBits; update_irq(); break;
    case ICR: ris_ &= ~value; update_irq(); break;
    case DMACTL: dmactl_ = value & field_bits({DMACTL_RXDMAE, DMACTL_TXDMAE, DMACTL_DMAERR}); break;
    case CC: cc_ = value & CC_CS.mask(); break;
    default: unmodelled_.note(name(), offset, true); break;
    }
}

// Moves the held byte into the shift register if the transmitter may send; its start bit begins
// at `start`.
void Uart::start_next_frame(Cycle start) {
    if (shifting_ || !tx_hold_ || !tx_enabled()) return;
    const Cycle frame = frame_cycles();
    if (frame == 0) return;  // no divisor yet: the byte waits, BUSY stays set
    shifting_ = *tx_hold_;
    tx_hold_.reset();
    if (!(ctl_ & CTL_EOT)) ris_ |= INT_TX;  // the holding register is free again
    const Cycle end = start + frame;
    frame_event_ = clock_.schedule_at(end, [this, end] { frame_done(end); });
    if (line_observer_) line_observer_(line_frame(true, *shifting_, start, frame));
    update_irq();
}

LineFrame Uart::line_frame(bool transmit, std::uint8_t data, Cycle start, Cycle cycles) const {
    LineFrame f;
    f.transmit = transmit;
    f.data_bits = 5 + Lcrh::WLEN.get(lcrh_);
    f.data = static_cast<std::uint8_t>(data & ((1u << f.data_bits) - 1));
    f.start = start;
    f.cycles = cycles;
    f.has_parity = Lcrh::PEN.in(lcrh_);
    const bool even = Lcrh::EPS.in(lcrh_);
    if (Lcrh::SPS.in(lcrh_)) f.parity_bit = !even;  // stick parity: the bit is fixed
    else f.parity_bit = (__builtin_popcount(f.data) & 1) != (even ? 0 : 1);
    f.stop_bits = Lcrh::STP2.in(lcrh_) ? 2 : 1;
    return f;
}

void Uart::frame_done(Cycle at) {
    frame_event_ = 0;
    const std::uint8_t byte = *shifting_;
    shifting_.reset();
    ++sent_;
    start_next_frame(at);  // a waiting byte follows straight after the stop bit
    if (!shifting_ && !tx_hold_ && (ctl_ & CTL_EOT)) ris_ |= INT_TX;
    update_irq();
    if (ctl_ & CTL_LBE) receive(byte);  // loopback: the line goes to our own receiver
    else if (sink_) sink_(byte);
}

void Uart::receive(std::uint8_t byte) {
    if (line_observer_) {
        // Drawn as ending at the cycle the sender's frame ended (its event's due cycle). A frame
        // never starts before the last one drawn has ended, so a receiver whose divisor differs
        // from the sender's still gets back-to-back frames that do not overlap.
        const Cycle frame = frame_cycles();
        if (frame != 0) {
            const Cycle end = clock_.event_time();
            const Cycle start = std::max(end >= frame ? end - frame : 0, rx_drawn_until_);
            rx_drawn_until_ = start + frame;
            line_observer_(line_frame(false, byte, start, frame));
        }
    }
    if (!clocked() || !rx_enabled()) {
        ++dropped_off_;
        return;
    }
    const std::uint32_t mask = (1u << (5 + Lcrh::WLEN.get(lcrh_))) - 1;
    if (rx_hold_) {
        ++overruns_;
        rsr_ |= RSR_OE;
        ris_ |= INT_OE;
        oe_pending_ = true;
        if (log_) log_->emit("uart_overrun", {{"uart", index_}, {"lost", byte & mask}});
    } else {
        std::uint16_t stored = static_cast<std::uint16_t>(byte & mask);
        if (oe_pending_) stored |= DR_OE;
        oe_pending_ = false;
        rx_hold_ = stored;
        ris_ |= INT_RX;
    }
    update_irq();
}

void Uart::update_irq() {
    const bool level = (ris_ & im_) != 0;
    if (level == line_) return;
    line_ = level;
    if (irq_ >= 0) irq_sink_.set_irq_level(irq_, level);
}

}  // namespace vboard
