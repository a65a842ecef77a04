#include "debug/signal_trace.hpp"

#include "chip/uart.hpp"

#include <algorithm>
#include <stdexcept>

namespace vboard::debug {

namespace {

std::optional<PinId> parse_pin(const std::string& s) {
    if (s.size() != 3 || s[0] != 'P' || s[1] < 'A' || s[1] > 'F' || s[2] < '0' || s[2] > '7') return std::nullopt;
    return PinId{static_cast<Port>(s[1] - 'A'), static_cast<std::uint8_t>(s[2] - '0')};
}

}  // namespace

std::vector<PinId> parse_pin_list(const std::string& list) {
    std::vector<PinId> pins;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string item = list.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) {
            if (comma == list.size()) break;
            throw std::invalid_argument("empty item in pin list \"" + list + "\"");
        }
        const std::size_t dash = item.find('-');
        const auto first = parse_pin(item.substr(0, dash));
        const auto last = dash == std::string::npos ? first : parse_pin(item.substr(dash + 1));
        if (!first || !last || first->port != last->port || first->bit > last->bit)
            throw std::invalid_argument("bad pin or range \"" + item + "\" (expected e.g. PB0 or PB0-PB7)");
        for (int b = first->bit; b <= last->bit; ++b) {
            const PinId p{first->port, static_cast<std::uint8_t>(b)};
            if (std::find(pins.begin(), pins.end(), p) == pins.end()) pins.push_back(p);
        }
    }
    if (pins.empty()) throw std::invalid_argument("no pins in pin list \"" + list + "\"");
    return pins;
}

std::string default_pin_list() { return "PB0-PB7,PA4-PA7,PD0,PF0-PF4"; }

struct SignalTrace::State {
    explicit State(std::ostream& out) : vcd(out) {}
    VcdWriter vcd;
    std::map<std::pair<int, int>, VcdWriter::SignalId> pin_signal;  // (port, bit) -> signal
    VcdWriter::SignalId exception_number = 0;
    std::map<int, VcdWriter::SignalId> handler_signal;  // exception number -> signal
    std::vector<int> active;                             // exceptions in service, innermost last
    bool finished = false;
    unsigned since_flush = 0;
    // A received frame is reported when it completes, so its bits lie up to one frame in the
    // past; a model's pin edge carries its due cycle, which the core may have passed by an
    // instruction or an exception entry when it ran the event. Nothing newer than now minus the
    // longest frame seen, or minus that margin, is written out early.
    static constexpr Cycle kLateEventMargin = 1024;
    Cycle lookback = kLateEventMargin;
    // Per traced serial line (its signal), the secret's mask; frames it holds back are not yet
    // drawn, so nothing from the oldest of them on is written out.
    std::map<VcdWriter::SignalId, SerialSecretMask> masks;

    void flush_before(Cycle at) {
        Cycle up_to = at > lookback ? at - lookback : 0;
        for (const auto& [line, mask] : masks)
            if (const auto held = mask.held_since()) up_to = std::min(up_to, *held);
        vcd.flush(up_to);
    }
    void draw_frame(VcdWriter::SignalId line, const LineFrame& f) {
        lookback = std::max(lookback, f.cycles + 1);
        const unsigned bits = f.bit_count();
        for (unsigned i = 0; i < bits; ++i) vcd.change(line, f.start + f.cycles * i / bits, f.level(i) ? 1 : 0);
        vcd.change(line, f.start + f.cycles, 1);  // idle
    }
    void serial_frame(VcdWriter::SignalId line, const LineFrame& f) {
        auto mask = masks.find(line);
        if (mask == masks.end()) return draw_frame(line, f);
        for (const LineFrame& settled : mask->second.take(f)) draw_frame(line, settled);
    }
    void drain_masks() {
        for (auto& [line, mask] : masks)
            for (const LineFrame& f : mask.drain()) draw_frame(line, f);
    }
};

SignalTrace::SignalTrace(Board& board, std::ostream& out, const std::vector<PinId>& pins, const std::vector<int>& uarts,
                         const std::optional<std::string>& mask_secret)
    : state_(std::make_shared<State>(out)), board_(board) {
    State& s = *state_;
    if (!uarts.empty()) {
        s.vcd.add_comment(!mask_secret ? "the serial lines carry every byte as sent, the write key's among them: share with care"
                          : mask_secret->empty() ? "key masked: the image sends no write key, so the serial lines hold none"
                                                 : "key masked: the write key's bytes on the serial lines are replaced by '*'");
    }
    for (const PinId& p : pins)
        s.pin_signal[{int(p.port), int(p.bit)}] = s.vcd.add_signal("pins", p.name(), 1, board.pins().level(p) ? 1 : 0);
    std::vector<std::pair<VcdWriter::SignalId, VcdWriter::SignalId>> uart_lines;
    for (int n : uarts) {
        const std::string scope = "uart" + std::to_string(n);
        uart_lines.emplace_back(s.vcd.add_signal(scope, scope + "_tx", 1, 1), s.vcd.add_signal(scope, scope + "_rx", 1, 1));
        if (mask_secret && !mask_secret->empty()) {
            s.masks.emplace(uart_lines.back().first, SerialSecretMask(*mask_secret));
            s.masks.emplace(uart_lines.back().second, SerialSecretMask(*mask_secret));
        }
    }
    s.exception_number = s.vcd.add_signal("cpu", "exception", 8, 0);

    // One signal per exception whose handler is the image's own: every vector entry that is
    // not zero and not the handler most entries share (the start-up module's default).
    std::map<std::uint32_t, int> uses;
    std::vector<std::uint32_t> vectors(exc::Count, 0);
    for (int n = 1; n < exc::Count; ++n) {
        std::uint32_t v = 0;
        board.bus().peek(4u * n, &v, 4);
        vectors[n] = v & ~1u;
        if (v != 0) ++uses[vectors[n]];
    }
    std::uint32_t common = 0;
    int most = 0;
    for (const auto& [addr, count] : uses)
        if (count > most) most = count, common = addr;
    for (int n = 2; n < exc::Count; ++n) {  // not reset: it is never "in service"
        if (vectors[n] == 0 || vectors[n] == common) continue;
        std::string name = board.describe(vectors[n]);
        for (char& c : name)
            if (c == '+' || c == ' ') c = '_';
        s.handler_signal[n] = s.vcd.add_signal("cpu", name + "_" + std::to_string(n), 1, 0);
    }
    s.vcd.start();

    std::weak_ptr<State> weak = state_;
    board.pins().subscribe([weak](PinId p, bool level, Cycle at) {
        auto st = weak.lock();
        if (!st || st->finished) return;
        auto it = st->pin_signal.find({int(p.port), int(p.bit)});
        if (it == st->pin_signal.end()) return;
        st->vcd.change(it->second, at, level ? 1 : 0);
        // Pins change in time order: what lies well before this change is final, write it out so
        // a long run does not hold its whole trace in memory.
        if (++st->since_flush >= 1024) {
            st->flush_before(at);
            st->since_flush = 0;
        }
    });
    for (std::size_t i = 0; i < uarts.size(); ++i) {
        const auto [tx, rx] = uart_lines[i];
        board.chip().uart(uarts[i]).observe_lines([weak, tx, rx](const LineFrame& f) {
            auto st = weak.lock();
            if (st && !st->finished) st->serial_frame(f.transmit ? tx : rx, f);
        });
    }
}

void SignalTrace::exception(const ExceptionTrace& t) {
    State& st = *state_;
    if (st.finished) return;
    auto set_handler = [&](int n, bool on) {
        auto it = st.handler_signal.find(n);
        if (it != st.handler_signal.end()) st.vcd.change(it->second, t.cycle, on ? 1 : 0);
    };
    switch (t.kind) {
    case ExceptionTrace::Kind::Entry:
        st.active.push_back(t.number);
        set_handler(t.number, true);
        break;
    case ExceptionTrace::Kind::Return:
        if (!st.active.empty()) st.active.pop_back();
        set_handler(t.number, false);
        break;
    case ExceptionTrace::Kind::TailChain:
        // The returning exception hands over to `number` without unstacking.
        if (!st.active.empty()) {
            set_handler(st.active.back(), false);
            st.active.back() = t.number;
        } else {
            st.active.push_back(t.number);
        }
        set_handler(t.number, true);
        break;
    }
    st.vcd.change(st.exception_number, t.cycle, st.active.empty() ? 0 : std::uint64_t(st.active.back()));
}

SignalTrace::~SignalTrace() { finish(); }

void SignalTrace::flush() {
    // Every change is recorded at its own cycle as it happens; nothing earlier can still come.
    if (state_->finished) return;
    state_->flush_before(board_.now());
    // Someone is about to read the file (a download, the logic analyser): whole lines only.
    state_->vcd.sync();
}

void SignalTrace::finish() {
    if (state_->finished) return;
    state_->drain_masks();
    state_->vcd.finish(board_.now());
    state_->finished = true;
}

}  // namespace vboard::debug
