// UART0-UART7 with the FIFOs off: one holding byte each way, frames timed on the board clock.
//
// Transmit: a write to UARTDR goes straight into an idle shift register, or waits in the one
// holding register while another byte shifts. TXFF is that holding register being full; BUSY is
// set from the write until the last stop bit of the last byte has left. Each frame takes the bit
// time of the divisor (16 * (IBRD + FBRD/64) clocks; IBRD/FBRD take effect when LCRH is written,
// as on the chip) times the frame's bits (start, 5-8 data, parity, 1-2 stop).
//
// Receive: a part delivers whole frames through SerialPort::receive(). The byte lands in the one
// holding register (RXFE clears, RXRIS rises). A byte completing while the previous one is still
// unread is lost: OE is flagged in UARTRSR and RIS bit 10, bit 11 of the next stored byte is set,
// the loss is counted and reported as a "uart_overrun" event.
//
// The interrupt line is high while RIS & IM is non-zero. TXRIS is raised when the holding
// register frees (or, with CTL.EOT, when the last stop bit has gone); loopback (CTL.LBE) sends
// the line to our own receiver.
//
// Not modelled: the 16-entry FIFOs. LCRH.FEN and IFLS are kept and read back, but the holding
// registers stay one byte deep and there is no receive time-out interrupt; the firmware runs
// every port with its FIFOs off. Framing, parity and break errors never occur (the parts deliver
// whole, clean frames). The identification registers read 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/irq.hpp"
#include "core/serial.hpp"
#include "core/unmodelled_accesses.hpp"
#include "core/register_field.hpp"

namespace vboard {

// One frame on a serial line as a trace draws it: the frame starts with its start bit at `start`
// and lasts `cycles`; the data bits go least significant first, then the parity bit when there is
// one, then the stop bits (high).
struct LineFrame {
    bool transmit = true;  // the chip's transmit line; false: its receive line
    std::uint8_t data = 0;
    Cycle start = 0;
    Cycle cycles = 0;
    unsigned data_bits = 8;
    bool has_parity = false;
    bool parity_bit = false;
    unsigned stop_bits = 1;
    unsigned bit_count() const { return 1 + data_bits + (has_parity ? 1 : 0) + stop_bits; }
    // The line's level during bit `i` of bit_count() (0 is the start bit).
    bool level(unsigned i) const {
        if (i == 0) return false;
        if (i <= data_bits) return (data >> (i - 1)) & 1;
        if (has_parity && i == data_bits + 1) return parity_bit;
        return true;
    }
};

class Uart final : public Device, public SerialPort {
public:
    // Says whether the peripheral's clock gate is on (SYSCTL RCGCUART bit n).
    using ClockGate = std::function<bool()>;

    static constexpr std::uint32_t kBase0 = 0x4000C000;
    static constexpr std::uint32_t kWindow = 0x1000;
    static constexpr std::uint32_t base_of(int index) { return kBase0 + std::uint32_t(index) * kWindow; }
    static int irq_of(int index);

    // Register offsets.
    static constexpr std::uint32_t DR = 0x000, RSR = 0x004, FR = 0x018, ILPR = 0x020, IBRD = 0x024,
                                   FBRD = 0x028, LCRH = 0x02C, CTL = 0x030, IFLS = 0x034, IM = 0x038,
                                   RIS = 0x03C, MIS = 0x040, ICR = 0x044, DMACTL = 0x048, CC = 0xFC8;
    // Flag, control and interrupt bits.
    static constexpr std::uint32_t FR_BUSY = 1u << 3, FR_RXFE = 1u << 4, FR_TXFF = 1u << 5,
                                   FR_RXFF = 1u << 6, FR_TXFE = 1u << 7;
    static constexpr std::uint32_t CTL_UARTEN = 1u << 0, CTL_HSE = 1u << 5, CTL_EOT = 1u << 4, CTL_LBE = 1u << 7,
                                   CTL_TXE = 1u << 8, CTL_RXE = 1u << 9;
    static constexpr std::uint32_t INT_RX = 1u << 4, INT_TX = 1u << 5, INT_OE = 1u << 10;
    static constexpr std::uint32_t DR_OE = 1u << 11;

    // The registers' fields, as the data sheet names them; a write keeps the bits its
    // register's fields cover.
    struct Lcrh {
        static constexpr RegisterField BRK{0}, PEN{1}, EPS{2}, STP2{3}, FEN{4}, WLEN{5, 2}, SPS{7};
        static constexpr std::uint32_t kBits = field_bits({BRK, PEN, EPS, STP2, FEN, WLEN, SPS});
    };
    struct Ctl {
        static constexpr RegisterField UARTEN{0}, SIREN{1}, SIRLP{2}, SMART{3}, EOT{4}, HSE{5}, LBE{7}, TXE{8},
            RXE{9}, DTR{10}, RTS{11}, RTSEN{14}, CTSEN{15};
        static constexpr std::uint32_t kBits =
            field_bits({UARTEN, SIREN, SIRLP, SMART, EOT, HSE, LBE, TXE, RXE, DTR, RTS, RTSEN, CTSEN});
    };
    struct Im {  // also RIS, MIS and ICR
        static constexpr RegisterField CTSIM{1}, RXIM{4}, TXIM{5}, RTIM{6}, FEIM{7}, PEIM{8}, BEIM{9}, OEIM{10},
            NINEBITIM{12};
        static constexpr std::uint32_t kBits = field_bits({CTSIM, RXIM, TXIM, RTIM, FEIM, PEIM, BEIM, OEIM, NINEBITIM});
    };
    static constexpr RegisterField ILPR_ILPDVSR{0, 8}, IBRD_DIVINT{0, 16}, FBRD_DIVFRAC{0, 6}, IFLS_TXIFLSEL{0, 3},
        IFLS_RXIFLSEL{3, 3}, DMACTL_RXDMAE{0}, DMACTL_TXDMAE{1}, DMACTL_DMAERR{2}, CC_CS{0, 4};
    static constexpr std::uint32_t RSR_OE = 1u << 3;

    Uart(int index, Scheduler& clock, IrqSink& irq, EventLog* log = nullptr, ClockGate gate = {});
    ~Uart() override { clock_.cancel(frame_event_); }
    // Back to the register values of a chip reset; a frame on the line is abandoned. The
    // counters below are kept (they describe the whole run).
    void reset() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // Device
    std::string name() const override { return "UART" + std::to_string(index_); }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override { return !gate_ || gate_(); }

    // SerialPort
    void connect(TxSink sink) override { sink_ = std::move(sink); }
    void receive(std::uint8_t byte) override;
    Cycle frame_cycles() const override;

    int index() const { return index_; }
    int irq() const { return irq_; }
    // Bytes lost because the previous received byte was still unread.
    std::uint64_t overruns() const { return overruns_; }
    // Frames that arrived while the receiver was off (UARTEN or RXE clear, or clock gated).
    std::uint64_t dropped_while_off() const { return dropped_off_; }
    // Writes to UARTDR while the holding register was already full (the byte is lost).
    std::uint64_t tx_writes_lost() const { return tx_lost_; }
    std::uint64_t bytes_sent() const { return sent_; }
    bool irq_level() const { return line_; }

    // Traces of the two lines: called when a transmitted frame starts shifting out and when a
    // received frame has completed (also while the receiver is off: the line still carries it).
    using LineObserver = std::function<void(const LineFrame&)>;
    void observe_lines(LineObserver o) { line_observer_ = std::move(o); }

private:
    bool tx_enabled() const { return (ctl_ & CTL_UARTEN) && (ctl_ & CTL_TXE); }
    bool rx_enabled() const { return (ctl_ & CTL_UARTEN) && (ctl_ & CTL_RXE); }
    std::uint32_t flags() const;
    void start_next_frame(Cycle start);
    void frame_done(Cycle at);
    void update_irq();
    LineFrame line_frame(bool transmit, std::uint8_t data, Cycle start, Cycle cycles) const;

    int index_;
    int irq_;
    Scheduler& clock_;
    IrqSink& irq_sink_;
    EventLog* log_;
    ClockGate gate_;
    TxSink sink_;
    LineObserver line_observer_;

    // Registers as written.
    std::uint32_t ibrd_ = 0, fbrd_ = 0, lcrh_ = 0, ctl_ = 0x300, ifls_ = 0x12, im_ = 0, ris_ = 0;
    std::uint32_t ilpr_ = 0, dmactl_ = 0, cc_ = 0;
    // Divisor in effect: latched from IBRD/FBRD by a write of LCRH.
    std::uint32_t ibrd_live_ = 0, fbrd_live_ = 0;

    // Transmitter.
    std::optional<std::uint8_t> shifting_;
    std::optional<std::uint8_t> tx_hold_;
    Scheduler::EventId frame_event_ = 0;

    // Receiver.
    std::optional<std::uint16_t> rx_hold_;  // data bits 7:0, error bits 11:8
    std::uint32_t rsr_ = 0;
    bool oe_pending_ = false;  // the next stored byte carries the overrun bit
    // End of the last received frame as drawn for the line observer (see receive()).
    Cycle rx_drawn_until_ = 0;

    bool line_ = false;
    std::uint64_t overruns_ = 0, dropped_off_ = 0, tx_lost_ = 0, sent_ = 0;
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
