#include "check/run_watch.hpp"

#include <algorithm>
#include <stdexcept>

namespace vboard::check {

namespace {

// Word offsets in the controller's `state` record.
constexpr std::uint32_t kDoor = 4;
constexpr std::uint32_t kTime = 8;
constexpr std::uint32_t kProgramme = 12;
constexpr std::uint32_t kDetergent = 16;
constexpr std::uint32_t kRunState = 20;

bool kept(const Event& e) {
    static const char* const kTypes[] = {"button", "motor", "seg7", "uart_overrun", "fault", "stack_overflow",
                                         "reset", "lcd_violation", "modem_restart"};
    for (const char* t : kTypes)
        if (e.type == t) return true;
    // The modem's plain answers: when the link got one again after a fault.
    return e.type == "modem_tx" && !e.fields.value("echo", false) && e.fields.value("line", std::string()) == "OK";
}

std::uint32_t counter(const SudoraBoard& board, const char* name) {
    try {
        return board.read_u32(name);
    } catch (const std::out_of_range&) {
        return 0;
    }
}

// The number between the double quotes of the image's message command (AT+CMGS="number").
std::string recipient_of(const Board& board) {
    try {
        const std::string command = board.read_string("recipient_command");
        const auto open = command.find('"');
        const auto close = command.rfind('"');
        if (open != std::string::npos && close > open) return command.substr(open + 1, close - open - 1);
    } catch (const std::out_of_range&) {
    }
    return {};
}

}  // namespace

RunWatch::RunWatch(SudoraBoard& board, Cycle period) : board_(board), period_(period) {
    std::weak_ptr<bool> alive = alive_;
    board_.events().observe([this, alive](const Event& e) {
        if (!alive.expired() && kept(e)) events_.push_back(e);
    });
    sample();
}

RunWatch::~RunWatch() {
    *alive_ = false;
    alive_.reset();
    board_.clock().cancel(next_);
}

void RunWatch::sample() {
    if (!controller_) return;
    // The state record's address is looked up once: a lookup by name every millisecond of the
    // run cost more than the rest of the watch.
    if (!state_address_) {
        try {
            state_address_ = board_.symbol("state").address;
        } catch (const std::out_of_range&) {
            controller_ = false;  // not the controller's image (or none loaded yet)
            return;
        }
    }
    const auto word = [&](std::uint32_t offset, int& out) {
        std::uint32_t v = 0;
        if (!board_.bus().peek(*state_address_ + offset, &v, 4)) return false;
        out = static_cast<int>(v);
        return true;
    };
    ControllerSample s;
    s.cycle = board_.now();
    if (!word(kRunState, s.run_state) || !word(kTime, s.time) || !word(kDoor, s.door) || !word(kDetergent, s.detergent) ||
        !word(kProgramme, s.programme)) {
        controller_ = false;
        return;
    }
    const auto same = [&](const ControllerSample& a) {
        return a.run_state == s.run_state && a.time == s.time && a.door == s.door && a.detergent == s.detergent &&
               a.programme == s.programme;
    };
    // Where nothing changed the sample before a change still bounds it: keep the last unchanged
    // one by moving its time on.
    if (samples_.size() >= 2 && same(samples_.back()) && same(samples_[samples_.size() - 2])) samples_.back().cycle = s.cycle;
    else samples_.push_back(s);
    next_ = board_.clock().schedule_in(period_, [this] { sample(); });
}

RunRecord RunWatch::record(Cycle faults_end) const {
    RunRecord r;
    r.events = events_;
    r.controller = samples_;
    r.sample_period = period_;
    SudoraBoard& b = board_;
    const Modem& m = b.modem();
    r.commands = m.commands();
    r.busy_inputs = m.busy_inputs();
    r.escapes = m.escapes();
    r.data_entries = m.data_entries();
    r.messages = m.messages();
    r.restarts = m.restart_cycles();
    r.requests = m.requests();
    r.updates = b.cloud().updates();
    r.recipient = recipient_of(b);
    r.counters.messages_dropped = counter(b, "messages_dropped");
    r.counters.messages_given_up = counter(b, "messages_given_up");
    r.counters.messages_unconfirmed = counter(b, "messages_unconfirmed");
    r.faults_end = faults_end;
    r.end = b.now();
    r.board_fault = b.fault().has_value();
    return r;
}

Cycle faults_end(const ModemFaultPlan& plan, const ModemTiming& timing) {
    if (plan.faults.empty()) return 0;
    Cycle end = 0;
    bool lasting = false;
    for (const auto& f : plan.faults) {
        if (f.kind == ModemFaultKind::Restart) end = std::max(end, f.from + timing.call_ready);
        else if (f.kind == ModemFaultKind::UrcAt) end = std::max(end, f.from);
        else lasting = true;
    }
    if (plan.recover_at != kNever) return std::max(end, plan.recover_at);
    return lasting ? kNever : end;
}

}  // namespace vboard::check
