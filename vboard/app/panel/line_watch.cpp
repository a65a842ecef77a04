#include "panel/line_watch.hpp"

#include <stdexcept>

namespace vboard::panel {

namespace {
constexpr std::uint8_t kCarriageReturn = 0x0D;
}  // namespace

LineWatch::LineWatch(Board& board) : board_(board) {
    try {
        addr_ = Addresses{board.symbol("len").address, board.symbol("error").address,
                          board.symbol("enter_pressed").address};
        (void)board.symbol("str");
        (void)board.symbol("state");
    } catch (const std::out_of_range&) {
        addr_.reset();
        return;
    }
    board.attach(*this);
    std::shared_ptr<Shared> shared = shared_;
    board.events().observe([shared, &board](const Event& e) {
        if (!shared->alive || shared->armed || e.type != "console_rx") return;
        auto it = e.fields.find("byte");
        if (it == e.fields.end() || !it->is_number_integer() || it->get<int>() != kCarriageReturn) return;
        // Stop before the controller's receive handler runs, so the watch begins in time.
        shared->cr_seen = true;
        board.cpu().request_stop();
    });
}

LineWatch::~LineWatch() {
    if (active()) board_.detach(*this);
    disarm();
    shared_->alive = false;
}

std::vector<std::uint8_t> LineWatch::state_now() const { return board_.read_bytes("state"); }

std::string LineWatch::dropped_bytes() const {
    // Emptying the line clears only its first byte. Bytes typed after the take went on after the
    // line's end, where its terminator was, each followed by a new one; they are still there.
    // (Of an empty line the first such byte is gone, so nothing is said for it.)
    const std::size_t n = taking_.text.size();
    if (n == 0) return {};
    const std::vector<std::uint8_t> raw = board_.read_bytes("str");
    std::string out;
    for (std::size_t i = n; i < raw.size() && raw[i] != 0; ++i) out.push_back(static_cast<char>(raw[i]));
    return out;
}

void LineWatch::arm() {
    shared_->cr_seen = false;
    shared_->armed = true;
    stage_ = view::LineStage::Ended;
    state_before_ = state_now();
    error_written_ = false;
    taking_ = view::TakenLine{};
    taking_.text = board_.read_string("str");  // kept if the line cannot be seen being taken
    Cpu& cpu = board_.cpu();
    watching_ = cpu.add_watchpoint(addr_->len, 4, WatchKind::Write);
    if (watching_) {
        cpu.add_watchpoint(addr_->error, 4, WatchKind::Write);
        cpu.add_watchpoint(addr_->enter_pressed, 4, WatchKind::Write);
    }
}

void LineWatch::disarm() {
    if (watching_) {
        Cpu& cpu = board_.cpu();
        cpu.remove_watchpoint(addr_->len, 4, WatchKind::Write);
        cpu.remove_watchpoint(addr_->error, 4, WatchKind::Write);
        cpu.remove_watchpoint(addr_->enter_pressed, 4, WatchKind::Write);
        watching_ = false;
    }
    shared_->armed = false;
}

void LineWatch::on_watch_hit(std::uint32_t address) {
    auto in = [address](std::uint32_t word) { return address >= word && address < word + 4; };
    if (in(addr_->len)) {
        if (stage_ == view::LineStage::Ended) {
            // The line section copies `str` just before this write, so `str` is the line taken.
            stage_ = view::LineStage::Taken;
            taking_.text = board_.read_string("str");
        }
    } else if (in(addr_->error)) {
        if (stage_ == view::LineStage::Taken) error_written_ = true;
    } else if (in(addr_->enter_pressed)) {
        if (board_.read_u32("enter_pressed") != 0) return;  // another carriage return
        if (stage_ == view::LineStage::Taken) {
            taking_.t = board_.seconds();
            taking_.error = static_cast<int>(board_.read_u32("error"));
            taking_.dropped = dropped_bytes();
            taking_.changed = state_now() != state_before_;
            if (error_written_)
                taking_.outcome = taking_.error == 0 ? view::LineOutcome::Accepted : view::LineOutcome::Refused;
            else
                taking_.outcome = taking_.changed ? view::LineOutcome::Accepted : view::LineOutcome::NoMatch;
            last_ = taking_;
        }
        // Cleared without the line being taken: the controller started again.
        stage_ = view::LineStage::Typing;
        disarm();
    }
}

bool LineWatch::claim_stop(Board&, StopReason r) {
    if (!active()) return false;
    if (shared_->cr_seen && !shared_->armed) {
        arm();
        return r == StopReason::Requested;
    }
    if (r == StopReason::Watchpoint && watching_) {
        const auto hit = board_.cpu().watch_hit();
        auto ours = [&](std::uint32_t word) { return hit && hit->address < word + 4 && word < hit->address + 8; };
        if (!ours(addr_->len) && !ours(addr_->error) && !ours(addr_->enter_pressed)) return false;
        on_watch_hit(hit->address);
        return true;
    }
    return false;
}

void LineWatch::slice_ended(Board&) {
    if (!active()) return;
    if (shared_->armed && !watching_ && board_.read_u32("enter_pressed") == 0) {
        // No watchpoints on this core: only the error digit after the line can be told.
        taking_.t = board_.seconds();
        taking_.error = static_cast<int>(board_.read_u32("error"));
        last_ = taking_;
        stage_ = view::LineStage::Typing;
        disarm();
    }
}

}  // namespace vboard::panel
