/*
 * Plays the far end of the chip's serial line as an AT-command modem, in simulated time on the
 * scheduler. Bytes from the chip go to a command, message-text or request-data handler according
 * to the mode; a finished line starts a command, whose answer is scheduled with an effect that
 * changes the state just before the answer lines are queued. Output leaves one byte per frame time
 * through a single queue, and ending a command releases the next buffered line. Deferred work
 * carries counters (epoch, answer serial, boot, session) that are compared when it runs, so
 * raising a counter cancels it. The fault plan is consulted along the way to lose, damage, delay
 * or add traffic.
 */
#include "parts/modem.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace vboard {

namespace {

// A 10-bit frame at the modem's 115,200 baud when the chip's port is not set up yet.
constexpr Cycle kNominalFrame = 10 * 139;
// The count includes the leading AT. Characters past it are dropped without an error, and the
// shortened line still runs at its CR.
constexpr std::size_t kMaxLine = 556;         // longest command line the modem takes
// With this many waiting, a further line is recorded as lost even when the busy mode is Buffer.
constexpr std::size_t kMaxPendingLines = 8;   // lines kept while an answer is still due
// A CR inside the text counts as one character; what comes after the limit is dropped and the rest
// is still sent.
constexpr std::size_t kMaxMessageText = 160;  // one short message
// V.250: characters within 125 ms of a command line's end do not abort it (a line feed after
// the CR, say).
constexpr Cycle kAbortGuard = cycles_from_ms(125);
// The line before an incoming message's text (cmt faults).
constexpr const char* kIncomingMessageHeader = "+CMT: \"+15550100002\",\"\",\"26/12/18,10:00:00+00\"";

// Changes characters in place and keeps the length, so an offset found in the result is valid in
// the original too; dispatch relies on that to cut the parameters out of the text as typed. For
// example +httppara="url","h/Ab" becomes +HTTPPARA="url","h/Ab".
std::string upper_outside_quotes(std::string_view s) {
    std::string out(s);
    bool quoted = false;
    for (auto& c : out) {
        if (c == '"') quoted = !quoted;
        else if (!quoted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// An empty prefix matches every line, which is how a fault without a prefix applies to all
// commands.
bool istarts_with(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

using Arg = AtParam;

// Splits a parameter list at the commas outside double quotes. A quoted parameter keeps its
// text without the quotes; an unbalanced quote makes the whole list invalid.
std::optional<std::vector<Arg>> split_args(std::string_view s) {
    std::vector<Arg> args;
    Arg cur;
    bool quoted = false;
    // Tells an empty list from one with an empty parameter: "" gives no parameters, while ","
    // gives two empty ones and "1," gives "1" and an empty one.
    bool any = false;
    for (char c : s) {
        any = true;
        if (c == '"') {
            quoted = !quoted;
            cur.quoted = true;
        } else if (c == ',' && !quoted) {
            args.push_back(std::move(cur));
            // A fresh parameter is needed after the move, or the quoted flag would carry over to
            // the next one.
            cur = Arg{};
        } else if (quoted || c != ' ') {
            // Spaces outside quotes vanish, so "1, 2" is the same as "1,2"; inside quotes they are
            // kept.
            cur.text += c;
        }
    }
    if (quoted) return std::nullopt;
    if (any) args.push_back(std::move(cur));
    return args;
}

std::optional<long> to_int(const Arg& a) {
    // A quoted number is refused on purpose: callers use this to tell 1 from "1", and the one that
    // takes both clears the flag first.
    if (a.quoted || a.text.empty()) return std::nullopt;
    long v = 0;
    const auto* end = a.text.data() + a.text.size();
    auto [p, ec] = std::from_chars(a.text.data(), end, v);
    // The whole text has to be a number that fits a long: "12x", "+5" and an overflowing value all
    // give nullopt, while "-5" parses and is left to the caller's range check.
    if (ec != std::errc{} || p != end) return std::nullopt;
    return v;
}

// What an event may show of a line: no secret, nothing that is not valid UTF-8.
std::string loggable_line(std::string_view text, std::string_view secret) {
    // Redaction comes first so that the secret is searched for in the text as it came.
    return loggable(redact_secrets(text, secret));
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Modem::Modem(Scheduler& clock, SerialPort& port, EventLog& log, CloudService* cloud, ModemConfig config)
    : clock_(clock), port_(port), log_(log), cloud_(cloud), config_(std::move(config)) {
    text_mode_ = config_.text_mode_at_power_up;
    cmee_ = config_.cmee_at_power_up;
    // The port now holds a callback into this object, which the destructor has to replace before
    // the object goes away.
    port_.connect([this](std::uint8_t b) { on_chip_byte(b); });
    // Without power-up messages there is no RDY to wait for, so the modem hears from the first
    // byte.
    booting_ = config_.power_up_messages;
    if (config_.power_up_messages) schedule_power_up();
}

Modem::~Modem() {
    // The port may outlive the modem, so it gets a callback that does nothing. Events still queued
    // on the scheduler need no cancelling: they hold a weak pointer to alive_ and stop once it has
    // expired.
    port_.connect([](std::uint8_t) {});
}

// --- faults -------------------------------------------------------------------------------

void Modem::set_faults(ModemFaultPlan plan) {
    plan_ = std::move(plan);
    // Parallel to plan_.faults by index, so both are replaced together. What an entry means
    // depends on the kind: a running count for faults that hit each nth byte, a done mark for
    // those that come once.
    fault_counts_.assign(plan_.faults.size(), 0);
    // Restarting the generator from the plan's seed makes a run with the same plan and the same
    // traffic repeat the same random hits.
    random_ = ModemFaultRandom(plan_.seed);
    schedule_fault_events();
}

bool Modem::fault_active(const ModemFault& f) const {
    const Cycle now = clock_.now();
    // The window is half open: a fault works at the cycle `from` and no longer at recover_at,
    // which ends the faults of the plan together.
    return now >= f.from && now < plan_.recover_at;
}

bool Modem::silent_now() const {
    for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
        // fault_counts_ marks a silence that a restart has ended.
        const ModemFault& f = plan_.faults[i];
        if (f.kind == ModemFaultKind::Silent && fault_active(f) && fault_counts_[i] == 0) return true;
    }
    return false;
}

// Every call uses up a count or a random number, so callers test the kind first and ask once per
// byte and fault.
bool Modem::hit(std::size_t i) {
    const ModemFault& f = plan_.faults[i];
    if (!fault_active(f)) return false;
    // With nth = 3 the count runs 1, 2, 3 and the third, sixth, ninth byte is hit; bytes outside
    // the fault's window are not counted.
    if (f.nth != 0) return ++fault_counts_[i] % f.nth == 0;
    return random_.uniform() < f.probability;
}

// Factors multiply the delay and extras are added afterwards, whatever their order in the plan: a
// delay of 1000 with factors 2 and 1.5 and an extra of 50 gives 3050.
Cycle Modem::slowed(Cycle delay) const {
    double d = static_cast<double>(delay);
    Cycle extra = 0;
    for (const auto& f : plan_.faults) {
        if (!fault_active(f)) continue;
        if (f.kind == ModemFaultKind::SlowFactor) d *= f.factor;
        if (f.kind == ModemFaultKind::SlowExtra) extra += f.extra;
    }
    return static_cast<Cycle>(d + 0.5) + extra;
}

void Modem::schedule_fault_events() {
    // Events of the previous plan go first; otherwise a replaced plan would still restart the
    // modem or send its lines.
    for (auto id : fault_events_) clock_.cancel(id);
    fault_events_.clear();
    for (const auto& f : plan_.faults) {
        std::weak_ptr<int> alive = alive_;
        if (f.kind == ModemFaultKind::Restart && f.from >= clock_.now()) {
            fault_events_.push_back(clock_.schedule_at(f.from, [this, alive] {
                if (!alive.expired()) restart();
            }));
        }
        if (f.kind != ModemFaultKind::UrcAt || f.from >= plan_.recover_at) continue;
        fault_events_.push_back(clock_.schedule_at(f.from, [this, alive, text = f.text, message = f.message] {
            // During a silence the line is dropped, and awake() also marks the exchange under way
            // as interrupted.
            if (alive.expired() || !awake()) return;
            // Before the RDY the line is put aside; booted() sends it once the RDY is out.
            if (booting_) {
                held_unsolicited_.emplace_back(text, message);
                return;
            }
            interject(text, message);
        }));
    }
}

// When several busy faults are active the last one in the plan decides; with none the modem
// buffers.
ModemBusyMode Modem::busy_mode() const {
    ModemBusyMode mode = ModemBusyMode::Buffer;
    for (const auto& f : plan_.faults)
        if (f.kind == ModemFaultKind::Busy && fault_active(f)) mode = f.busy;
    return mode;
}

// With per-byte echo the caller passes the line as far as it has come, so a prefix takes effect
// from the byte that completes it and the characters before that are still echoed.
bool Modem::echo_suppressed(std::string_view line) const {
    for (const auto& f : plan_.faults)
        if (f.kind == ModemFaultKind::NoEcho && fault_active(f) && (f.prefix.empty() || istarts_with(line, f.prefix)))
            return true;
    return false;
}

// Works on a copy, so the configured timing returns by itself when the faults end. Callers ask at
// the moment they schedule something; a delay already scheduled does not change.
ModemTiming Modem::timing_now() const {
    ModemTiming t = config_.timing;
    for (const auto& f : plan_.faults)
        if (f.kind == ModemFaultKind::DelayNamed && fault_active(f) && f.delay_field != nullptr) t.*(f.delay_field) = f.delay;
    return t;
}

// A silent modem hears and says nothing. When it answers again it has lost the exchange that
// was under way (its settings and network state stay).
bool Modem::awake() {
    // The end of a silence has no event of its own. The first byte or event that falls into it
    // sets interrupted_, and the first one after it does the reset; a silence in which nothing
    // happened leaves the exchange as it was.
    if (silent_now()) {
        interrupted_ = true;
        return false;
    }
    if (interrupted_) reset_exchange();
    return true;
}

// The order matters: awake() may raise epoch_ through reset_exchange, and only a comparison made
// after that stops an event left from before the silence.
bool Modem::live(std::uint64_t epoch) { return awake() && epoch == epoch_; }

void Modem::reset_exchange() {
    // Voids everything scheduled through at_cycle, answers and the byte on the wire included. That
    // is why tx_active_ can be cleared below without a second chain of transmissions starting.
    ++epoch_;
    interrupted_ = false;
    mode_ = ModemMode::Command;
    parse_ = Parse::Idle;
    line_.clear();
    busy_ = false;
    pending_lines_.clear();
    tx_.clear();
    tx_active_ = false;
    action_pending_ = false;
    sms_text_.clear();
    data_.clear();
    clock_.cancel(data_timer_);
    data_timer_ = 0;
}

// Binds the work to the present exchange: fn is skipped if the modem is gone, silent, or has been
// reset since. The returned id is needed only where the work must be cancelled earlier, as with
// the data time limit.
Scheduler::EventId Modem::at_cycle(Cycle at, std::function<void()> fn) {
    std::weak_ptr<int> alive = alive_;
    return clock_.schedule_at(at, [this, alive, epoch = epoch_, fn = std::move(fn)] {
        if (!alive.expired() && live(epoch)) fn();
    });
}

// --- power-up and unsolicited lines ---------------------------------------------------------

void Modem::schedule_power_up() {
    // The delays are fixed here for the whole boot, so a delay fault counts only if it is active
    // at the moment of power-up.
    const ModemTiming t = timing_now();
    const std::pair<Cycle, const char*> urcs[] = {
        {t.rdy, "RDY"},
        {t.sim_ready, "+CFUN: 1"},
        {t.sim_ready, "+CPIN: READY"},
        {t.call_ready, "Call Ready"},
        {t.call_ready, "SMS Ready"},
    };
    for (const auto& [at, text] : urcs) {
        std::weak_ptr<int> alive = alive_;
        const bool rdy = std::string_view(text) == "RDY";
        // Scheduled directly and not through at_cycle, because the epoch changes after a silence
        // and the later power-up lines must survive that. The boot number takes its place and
        // stops the lines of a boot that a restart has cut short.
        clock_.schedule_in(at, [this, alive, boot = boot_, text = std::string(text), rdy] {
            if (alive.expired() || boot != boot_) return;
            if (!awake()) {
                // Its RDY falls into a silence and is never sent, but the modem is up: it hears.
                // (What it held back for after the RDY is lost in the silence too.)
                if (rdy) {
                    booting_ = false;
                    held_unsolicited_.clear();
                }
                return;
            }
            if (!rdy) return unsolicited(text);
            // Hearing starts when the last byte of the RDY line has been delivered, not when the
            // line is queued; bytes from the chip before that are recorded as unheard.
            send_line(text, [this, boot] {
                if (boot == boot_) booted();
            }, "unsolicited");
        });
    }
}

// The "RDY" is on the line: the modem hears, and the unsolicited lines held back follow.
void Modem::booted() {
    booting_ = false;
    // The list is taken out before it is sent, so the member is already empty and cannot be sent
    // twice.
    auto held = std::move(held_unsolicited_);
    held_unsolicited_.clear();
    for (const auto& [text, message] : held) interject(text, message);
}

void Modem::unsolicited(const std::string& text) {
    if (text != "DOWNLOAD") return send_line(text, nullptr, "unsolicited");
    send_line(
        text,
        [this] {
            // Notes when a DOWNLOAD that is not the prompt reached the chip while a data entry was
            // still waiting for the real one. It is kept apart from e.prompt, and only the first
            // is noted.
            if (data_entries_.empty()) return;
            DataEntry& e = data_entries_.back();
            if (e.ended == kNever && e.prompt == kNever && e.unsolicited_download == kNever) e.unsolicited_download = clock_.now();
        },
        "unsolicited");
}

void Modem::interject(const std::string& text, bool message) {
    if (!message) return unsolicited(text);
    // An incoming message: its +CMT line, then its text on a line of its own.
    send_raw(std::string("\r\n") + kIncomingMessageHeader + "\r\n" + text + "\r\n");
    log_.emit("modem_tx", {{"line", kIncomingMessageHeader}, {"unsolicited", true}});
    log_.emit("modem_tx", {{"line", loggable_line(text, config_.secret)}, {"unsolicited", true}});
}

void Modem::interject_at(ModemFaultKind kind) {
    for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
        const ModemFault& f = plan_.faults[i];
        // Each fault fires once per plan; a restart does not clear the mark. The prefix is
        // compared with the command now running, since the prompt or end in question belongs to
        // it.
        if (f.kind != kind || !fault_active(f) || fault_counts_[i] != 0) continue;
        if (!istarts_with(current_line_, f.prefix)) continue;
        fault_counts_[i] = 1;  // once
        interject(f.text, f.message);
    }
}

// Back at power-up: settings, network and HTTP state lost, the exchange under way dropped, the
// power-up lines again.
void Modem::restart() {
    ++restarts_;
    // Power-up lines of the previous boot that are still queued see a different number and drop
    // out.
    ++boot_;
    restart_cycles_.push_back(clock_.now());
    booting_ = config_.power_up_messages;
    // A restart ends a silence that is active now. The mark makes silent_now() pass over it, so
    // the new boot can be heard; a silence that begins later is unaffected.
    for (std::size_t i = 0; i < plan_.faults.size(); ++i)
        if (plan_.faults[i].kind == ModemFaultKind::Silent && fault_active(plan_.faults[i])) fault_counts_[i] = 1;
    reset_exchange();
    ++answer_serial_;
    ++message_seq_;
    answer_override_.reset();
    echo_ = true;
    text_mode_ = config_.text_mode_at_power_up;
    cmee_ = config_.cmee_at_power_up;
    attached_ = false;
    bearer_open_ = false;
    // These counters go up and are never set back, so a request captured before the restart cannot
    // match a later bearer or session.
    ++bearer_epoch_;
    ++http_session_;
    contype_.clear();
    apn_.clear();
    http_ = false;
    http_cid_ = 0;
    http_url_.clear();
    http_data_.clear();
    http_data_entry_ = -1;
    have_reply_ = false;
    download_sent_ = false;
    data_complete_ = false;
    log_.emit("modem_restart", {{"n", restarts_}});
    schedule_power_up();
}

// --- transmitter ------------------------------------------------------------------------------

Cycle Modem::frame() const {
    // Asked anew for each byte, so a change of the chip's port setting applies from the next byte
    // started.
    const Cycle f = port_.frame_cycles();
    return f != 0 ? f : kNominalFrame;
}

// The callback travels with the last byte and runs when that byte is delivered. With no bytes it
// is never called, so a caller that needs it must send something.
void Modem::send_raw(std::string_view bytes, std::function<void()> after) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        tx_.push_back({static_cast<std::uint8_t>(bytes[i]), i + 1 == bytes.size() ? after : nullptr});
    start_tx();
}

void Modem::send_line(const std::string& text, std::function<void()> after, const char* flag) {
    send_raw("\r\n" + text + "\r\n", std::move(after));
    // The event is logged when the line is queued; the bytes follow over the next frame times,
    // behind whatever is already in the queue.
    nlohmann::json fields = {{"line", loggable_line(text, config_.secret)}};
    if (flag != nullptr) fields[flag] = true;
    log_.emit("modem_tx", std::move(fields));
}

void Modem::start_tx() {
    // One byte is on the wire at a time. While one is, new bytes only join the queue, and
    // deliver_next picks them up.
    if (tx_active_ || tx_.empty()) return;
    tx_active_ = true;
    at_cycle(clock_.now() + frame(), [this] { deliver_next(); });
}

void Modem::deliver_next() {
    TxByte b = std::move(tx_.front());
    tx_.pop_front();
    bool dropped = false;
    for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
        const auto kind = plan_.faults[i].kind;
        if (kind == ModemFaultKind::DropTx && hit(i)) dropped = true;
        // Flips one random bit. Several such faults may hit the same byte, each with its own flip.
        if (kind == ModemFaultKind::CorruptTx && hit(i)) b.byte ^= static_cast<std::uint8_t>(1u << (random_.next() % 8));
    }
    // A dropped byte still takes its frame time and still runs its callback, so losing the end of
    // a prompt does not hold up what the modem does next.
    if (!dropped) port_.receive(b.byte);
    if (b.after) b.after();
    // Cleared only after the callbacks, so what they queue waits behind the bytes already in tx_
    // and is started by the call below.
    tx_active_ = false;
    start_tx();
}

// --- receiver ---------------------------------------------------------------------------------

void Modem::record(std::uint8_t byte, RxRole role) { received_.push_back({clock_.now(), byte, role}); }

void Modem::on_chip_byte(std::uint8_t byte) {
    // Unheard bytes leave before the fault loop, so they do not count towards an nth-byte fault.
    if (!awake() || booting_) return record(byte, RxRole::Unheard);
    // The byte as the chip sent it, before any damage. Later code compares against it to see
    // whether the modem acts on something the chip did not send.
    chip_byte_ = byte;
    // Collected before the drop and corruption faults, while data_ collects what arrives; data_end
    // compares the two.
    if (mode_ == ModemMode::RequestData) data_sent_ += static_cast<char>(byte);
    for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
        const auto kind = plan_.faults[i].kind;
        if (kind == ModemFaultKind::DropRx && hit(i)) {
            if (mode_ == ModemMode::Command) line_damaged_ = true;
            // A dropped byte ends the loop, so faults later in the plan neither see nor count it.
            return record(byte, RxRole::Unheard);
        }
        if (kind == ModemFaultKind::CorruptRx && hit(i)) {
            byte ^= static_cast<std::uint8_t>(1u << (random_.next() % 8));
            if (mode_ == ModemMode::Command) line_damaged_ = true;
        }
    }
    switch (mode_) {
    case ModemMode::Command: on_command_byte(byte); break;
    case ModemMode::MessageText: on_text_byte(byte); break;
    case ModemMode::RequestData: on_data_byte(byte); break;
    }
}

void Modem::on_command_byte(std::uint8_t byte) {
    if (busy_ && busy_mode() == ModemBusyMode::Abort) {
        // Bytes this close to the start of the busy phase are ignored, neither aborting nor
        // starting a line. The phase starts with the command line, and again at the end of a
        // message text or of request data.
        if (clock_.now() < busy_since_ + kAbortGuard) return record(byte, RxRole::Ignored);
        record(byte, RxRole::Abort);
        busy_inputs_.push_back({clock_.now(), {}, ModemBusyMode::Abort, redact_secrets(current_line_, config_.secret), busy_since_});
        // The aborting byte is used up and does not begin the next line: if it was the A of a new
        // AT, the T that follows is stray.
        return abort_command();
    }
    if (echo_ && config_.echo_style == EchoStyle::PerByte) {
        // In Idle, line_ may still hold an A that turned out to be stray, so it is left out of the
        // text the echo faults look at.
        const std::string so_far = (parse_ == Parse::Idle ? std::string() : line_) + static_cast<char>(byte);
        if (!echo_suppressed(so_far)) send_raw(std::string(1, static_cast<char>(byte)));
    }
    const bool is_a = byte == 'A' || byte == 'a';
    const bool is_t = byte == 'T' || byte == 't';
    switch (parse_) {
    case Parse::Idle:
        // Anything before "AT" (a stray line feed, left-over text) is not part of a command.
        if (is_a) {
            parse_ = Parse::GotA;
            line_damaged_ = byte != chip_byte_;  // damage before this line is not its own
            line_.assign(1, static_cast<char>(byte));
            // The index is taken before record() appends, so it names this A; the next byte may
            // show that it was stray and change its role.
            line_start_ = received_.size();
            record(byte, RxRole::Command);  // until the next byte says otherwise
        } else {
            record(byte, RxRole::Stray);
        }
        return;
    case Parse::GotA:
        if (is_t) {
            parse_ = Parse::InLine;
            line_ += static_cast<char>(byte);  // the echo keeps the case it was typed in
            record(byte, RxRole::Command);
        } else if (is_a) {
            // Of "AAT" the first A becomes stray and the second starts the line.
            received_[line_start_].role = RxRole::Stray;
            line_damaged_ = byte != chip_byte_;
            line_.assign(1, static_cast<char>(byte));
            line_start_ = received_.size();
            record(byte, RxRole::Command);
        } else {
            received_[line_start_].role = RxRole::Stray;
            parse_ = Parse::Idle;
            record(byte, RxRole::Stray);
        }
        return;
    case Parse::InLine:
        record(byte, RxRole::Command);
        if (byte == '\r') {
            parse_ = Parse::Idle;
            line_complete();
        } else if (byte == 0x08) {
            // Backspace stops at the AT, which guarantees that a completed line has at least the
            // two characters dispatch() cuts off.
            if (line_.size() > 2) line_.pop_back();
        } else if (byte != '\n' && line_.size() < kMaxLine) {
            // Line feeds and characters beyond the limit are recorded as part of the command but
            // not stored.
            line_ += static_cast<char>(byte);
        }
        return;
    }
}

void Modem::line_complete() {
    std::string line = std::move(line_);
    line_.clear();
    const bool damaged = line_damaged_;
    line_damaged_ = false;
    // A line that completes while a command runs does not interrupt it: it is noted in
    // busy_inputs_ and then either queued or lost.
    if (busy_) {
        busy_inputs_.push_back({clock_.now(), redact_secrets(line, config_.secret), busy_mode(),
                                redact_secrets(current_line_, config_.secret), busy_since_});
        // Under busy=abort the line's first byte has already ended the command.
        if (busy_mode() == ModemBusyMode::Lose || pending_lines_.size() >= kMaxPendingLines) return lose_line(std::move(line));
        // The damage mark travels with the line, since line_damaged_ will belong to another line
        // by the time this one runs.
        pending_lines_.push_back({std::move(line), damaged});
        return;
    }
    start_command(line, damaged);
}

// A lost line gets no command number, so faults aimed at the nth command do not count it.
void Modem::lose_line(std::string line) {
    lost_lines_.push_back({clock_.now(), redact_secrets(line, config_.secret)});
    log_.emit("modem_rx", {{"line", loggable_line(line, config_.secret)}, {"lost", true}});
}

// A byte received while a command runs ends it (busy=abort): no effect, no answer but ERROR.
void Modem::abort_command() {
    // The scheduled answer compares this serial and gives up, taking its effect with it. The epoch
    // stays, so the transmitter goes on and bytes already queued are still sent.
    ++answer_serial_;  // the answer due, and what it would have done, never come
    answer_override_.reset();
    if (current_index_ < commands_.size()) commands_[current_index_].aborted = true;
    log_.emit("modem_rx", {{"line", loggable_line(current_line_, config_.secret)}, {"aborted", true}});
    // Sent at once, not through reply(), so delay faults do not touch it.
    send_line("ERROR");
    finish_command();
}

void Modem::start_command(const std::string& line, bool damaged) {
    // Counts from 1, in the order commands run and not the order they arrive, and goes on across
    // restarts; this is the number nth-command faults refer to.
    ++command_count_;
    current_line_damaged_ = damaged;
    busy_ = true;
    busy_since_ = clock_.now();
    current_line_ = line;
    current_index_ = commands_.size();
    const std::string logged = loggable_line(line, config_.secret);
    commands_.push_back({clock_.now(), redact_secrets(line, config_.secret)});
    log_.emit("modem_rx", {{"line", logged}, {"n", command_count_}});
    if (echo_ && !echo_suppressed(line)) {
        // The echo is queued before any answer or injected line and ends in a bare CR, as the chip
        // typed it.
        if (config_.echo_style == EchoStyle::WholeLine) send_raw(line + "\r");
        log_.emit("modem_tx", {{"line", logged}, {"echo", true}});
    }

    bool error = false;
    answer_override_.reset();
    std::size_t longest = 0;
    for (std::size_t i = 0; i < plan_.faults.size(); ++i) {
        const ModemFault& f = plan_.faults[i];
        if ((f.kind == ModemFaultKind::UrcAfterEcho && f.nth == command_count_ && clock_.now() < plan_.recover_at) ||
            (f.kind == ModemFaultKind::UrcOnCommand && fault_counts_[i] == 0 && fault_active(f) &&
             istarts_with(line, f.prefix))) {
            // The URC faults that wait for the nth command do not read this mark: their number
            // comes up only once.
            fault_counts_[i] = 1;  // a prefixed one comes once
            interject(f.text, f.message);
        }
        if (f.kind == ModemFaultKind::ErrorForNth && f.nth == command_count_ && fault_active(f)) error = true;
        if (f.kind == ModemFaultKind::ErrorForPrefix && fault_active(f) && istarts_with(line, f.text)) error = true;
        if (f.kind == ModemFaultKind::DelayCommand && fault_active(f) && istarts_with(line, f.prefix) &&
            f.prefix.size() >= longest) {
            // The longest matching prefix decides the delay, whatever the order in the plan: for
            // AT+HTTPACTION=1 a delay for AT+HTTPACTION beats one for AT+HTTP. Of two equal
            // prefixes the later one holds.
            longest = f.prefix.size();
            answer_override_ = f.delay;
        }
    }
    // The command is not dispatched at all, so it changes nothing; a delay chosen above still
    // applies to the ERROR.
    if (error) {
        reply_error();
        return;
    }
    dispatch(line);
}

void Modem::finish_command() {
    busy_ = false;
    answer_override_.reset();
    if (pending_lines_.empty()) return;
    // Taken off the queue before it starts, because a command that is swallowed by a fault calls
    // finish_command again from inside start_command and must find the next line there.
    PendingLine next = std::move(pending_lines_.front());
    pending_lines_.pop_front();
    start_command(next.line, next.damaged);
}

// --- answers ----------------------------------------------------------------------------------

void Modem::reply(Cycle delay, Lines lines, std::function<void()> effect, bool done) {
    // The first answer to a command with a delay of its own (delay:PREFIX) comes at that delay.
    if (answer_override_) {
        // Used up by the first answer, so a later part of the same command, such as the OK after
        // the data, comes at its normal time.
        delay = *answer_override_;
        answer_override_.reset();
    }
    at_cycle(clock_.now() + slowed(delay), [this, serial = answer_serial_, lines = std::move(lines),
                                            effect = std::move(effect), done] {
        // An abort or restart since then has raised the serial; nothing of this answer may happen.
        if (serial != answer_serial_) return;
        // The effect comes before the lines, so the new state is in place before the chip can read
        // the OK.
        if (effect) effect();
        for (const auto& l : lines) send_line(l);
        // Commands with a text or data phase pass done = false and stay busy until that phase has
        // its final answer. Otherwise the next buffered line starts now, and its echo queues
        // behind the lines above.
        if (done) finish_command();
    });
}

void Modem::reply_error() { reply(timing_now().simple, {"ERROR"}); }

// The +CMEE level picks the form: for code 3, level 0 gives ERROR, level 1 gives +CME ERROR: 3,
// and level 2 gives the text in place of the number.
std::string Modem::cme_error(int code, std::string_view text) const {
    if (cmee_ == 0) return "ERROR";
    if (cmee_ == 1) return "+CME ERROR: " + std::to_string(code);
    return "+CME ERROR: " + std::string(text);
}

std::string Modem::cms_error(int code) const {
    // Levels 1 and 2 both give the number here; there is no text form.
    if (cmee_ == 0) return "ERROR";
    return "+CMS ERROR: " + std::to_string(code);
}

// --- commands ---------------------------------------------------------------------------------

void Modem::dispatch(const std::string& line) {
    const ModemTiming t = timing_now();
    const std::string body = line.substr(2);
    // Names are matched in this copy, while parameters are taken from body, so a number or URL
    // keeps its case.
    const std::string up = upper_outside_quotes(body);

    if (up.empty()) return reply_ok(t.simple);
    if (up[0] != '+') {
        if (up == "E0" || up == "E" || up == "E1") {
            const bool on = up == "E1";
            // Takes effect with the answer. The echo of this line itself was decided in
            // start_command under the old setting.
            return reply_ok(t.simple, [this, on] { echo_ = on; });
        }
        if (up == "V1" || up == "Q0") return reply_ok(t.simple);
        if (up == "Z") {
            // Only the echo and the error format go back; text mode, attachment, bearer and HTTP
            // session stay.
            return reply_ok(t.simple, [this] {
                echo_ = true;
                cmee_ = config_.cmee_at_power_up;
            });
        }
        if (up == "I") return reply(t.simple, {"Sudora virtual modem", "OK"});
        return reply_error();
    }

    // Splits at the first = or ?: +CMGF=1 gives the name +CMGF and the parameters "1", +CMGF? is a
    // query, +CMGF=? is a test, and +CSQ has an empty op.
    const auto name_end = up.find_first_of("=?");
    const std::string name = up.substr(0, name_end);
    const std::string op = name_end == std::string::npos ? "" : up.substr(name_end);
    const bool query = op == "?";
    const bool set = !op.empty() && op[0] == '=' && op != "=?";
    const std::string args = set ? body.substr(name_end + 1) : std::string{};
    // For forms other than a set the text is empty and yields an empty list, so an invalid list
    // here means an unbalanced quote.
    auto parsed = split_args(args);
    if (!parsed) return reply_error();
    const auto& a = *parsed;
    auto single_int = [&]() -> std::optional<long> {
        if (a.size() != 1) return std::nullopt;
        return to_int(a[0]);
    };

    static const char* const kKnown[] = {"+CFUN", "+CMGF", "+CMEE", "+CPIN", "+CSQ", "+CREG", "+CGATT",
                                         "+CMGS", "+SAPBR", "+HTTPINIT", "+HTTPTERM", "+HTTPPARA",
                                         "+HTTPDATA", "+HTTPACTION", "+HTTPREAD"};
    // A test form is answered with a plain OK for the known names; no ranges are listed.
    if (op == "=?") {
        for (const char* k : kKnown)
            if (name == k) return reply_ok(t.simple);
        return reply_error();
    }

    if (name == "+CFUN") {
        if (query) return reply(t.simple, {"+CFUN: 1", "OK"});
        if (set && !a.empty()) {
            const auto v = to_int(a[0]);
            // The three values are accepted with their own delay but change no state, so the query
            // above reports 1 regardless.
            if (v && (*v == 0 || *v == 1 || *v == 4)) return reply_ok(t.cfun);
        }
        return reply_error();
    }
    if (name == "+CMGF") {
        if (query) return reply(t.simple, {"+CMGF: " + std::to_string(text_mode_ ? 1 : 0), "OK"});
        const auto v = single_int();
        if (set && v && (*v == 0 || *v == 1)) return reply_ok(t.simple, [this, on = *v == 1] { text_mode_ = on; });
        return reply_error();
    }
    if (name == "+CMEE") {
        if (query) return reply(t.simple, {"+CMEE: " + std::to_string(cmee_), "OK"});
        const auto v = single_int();
        if (set && v && *v >= 0 && *v <= 2) return reply_ok(t.simple, [this, n = int(*v)] { cmee_ = n; });
        return reply_error();
    }
    if (name == "+CPIN" && query) return reply(t.simple, {"+CPIN: READY", "OK"});
    if (name == "+CSQ" && op.empty()) return reply(t.simple, {"+CSQ: 20,0", "OK"});
    if (name == "+CREG" && query) return reply(t.simple, {"+CREG: 0,1", "OK"});
    if (name == "+CGATT") {
        if (query) return reply(t.simple, {"+CGATT: " + std::to_string(attached_ ? 1 : 0), "OK"});
        const auto v = single_int();
        if (set && v && *v == 1) return reply_ok(t.attach, [this] { attached_ = true; });
        // Detaching deactivates the packet context, so the bearer closes with it.
        if (set && v && *v == 0) {
            return reply_ok(t.detach, [this] {
                attached_ = false;
                bearer_open_ = false;
                ++bearer_epoch_;
            });
        }
        return reply_error();
    }
    if (name == "+CMGS" && set) return do_cmgs(a);
    if (name == "+SAPBR" && set) return do_sapbr(a);
    if (name == "+HTTPINIT" && op.empty()) {
        // A session must be ended with +HTTPTERM before another can start. Starting one clears the
        // URL, body and last reply, so nothing carries over from the session before.
        if (http_) return reply_error();
        return reply_ok(t.http_init, [this] {
            http_ = true;
            ++http_session_;
            http_cid_ = 0;
            http_url_.clear();
            http_data_.clear();
            http_data_entry_ = -1;
            have_reply_ = false;
        });
    }
    if (name == "+HTTPTERM" && op.empty()) {
        if (!http_) return reply_error();
        return reply_ok(t.simple, [this] {
            http_ = false;
            // The request under way ends with the service: no report, nothing reaches the cloud.
            ++http_session_;
            // Cleared so that a new session can make a request at once, even though the old report
            // is still scheduled; the session number stops that one when it comes due.
            action_pending_ = false;
        });
    }
    if (name == "+HTTPPARA" && set) return do_httppara(a);
    if (name == "+HTTPDATA" && set) return do_httpdata(a);
    if (name == "+HTTPACTION" && set) return do_httpaction(a);
    if (name == "+HTTPREAD" && op.empty()) {
        // The last reply stays after reading, so it can be read again until a new report replaces
        // it or the session ends.
        if (!http_ || !have_reply_) return reply_error();
        return reply(t.simple, {"+HTTPREAD: " + std::to_string(http_reply_.body.size()), http_reply_.body, "OK"});
    }
    return reply_error();
}

bool Modem::fault_now(ModemFaultKind kind) const {
    for (const auto& f : plan_.faults)
        if (f.kind == kind && fault_active(f)) return true;
    return false;
}

void Modem::do_cmgs(const std::vector<Arg>& a) {
    const ModemTiming t = timing_now();
    // In PDU mode the parameter is a length, so a quoted number is not a valid PDU parameter.
    if (!text_mode_) return reply(t.simple, {cms_error(304)});
    if (a.empty() || !a[0].quoted || a[0].text.empty()) return reply_error();
    if (fault_now(ModemFaultKind::NoPrompt)) return finish_command();  // swallowed: no answer at all

    // Text mode starts with the command, not with the prompt, so bytes sent before the prompt
    // already count as message text.
    mode_ = ModemMode::MessageText;
    sms_to_ = a[0].text;
    sms_text_.clear();
    // Identifies this message. The mode alone would not do: by the time the prompt is due, this
    // text may have ended and another begun.
    const auto seq = ++message_seq_;
    reply(
        t.sms_prompt, {},
        [this, seq] {
            // A text that ended before the prompt was due gets no prompt after it.
            if (mode_ != ModemMode::MessageText || seq != message_seq_) return;
            // The prompt has no line end, so it goes out raw. The command stays busy until
            // message_end() answers it.
            send_raw("\r\n> ");
            log_.emit("modem_tx", {{"line", "> "}});
            interject_at(ModemFaultKind::UrcAtPrompt);
        },
        false);
}

void Modem::on_text_byte(std::uint8_t byte) {
    // Ctrl-Z (0x1A) sends the text and ESC (0x1B) abandons it; neither is echoed or stored.
    if (byte == 0x1A) {
        record(byte, RxRole::TextEnd);
        return message_end(true);
    }
    if (byte == 0x1B) {
        record(byte, RxRole::TextEscape);
        return message_end(false);
    }
    record(byte, RxRole::Text);
    // What is typed after the prompt comes back like a command line does.
    const bool echoed = echo_ && !echo_suppressed(current_line_);
    if (echoed) send_raw(std::string(1, static_cast<char>(byte)));
    // Characters past the limit are still echoed, so the chip sees no sign on the line that they
    // were dropped.
    if (sms_text_.size() < kMaxMessageText) sms_text_ += static_cast<char>(byte);
    // A CR ends a text line, not the text: the modem asks for the next line with a new prompt.
    if (byte == '\r') {
        // With echo on, the CR has just gone back by itself and only the line feed is missing;
        // without echo both are sent.
        send_raw(echoed ? "\n> " : "\r\n> ");
        log_.emit("modem_tx", {{"line", "> "}});
    }
}

void Modem::message_end(bool send) {
    // Only the mode goes back. The command is still busy until delivery is answered, so a line
    // sent meanwhile is treated by the busy mode.
    mode_ = ModemMode::Command;
    busy_since_ = clock_.now();
    // A prompt that is still scheduled sees a different number and is not sent.
    ++message_seq_;
    const ModemTiming t = timing_now();
    log_.emit("modem_rx", {{"line", loggable_line(sms_text_, config_.secret)},
                           {"message", true},
                           {"sent", send}});
    interject_at(ModemFaultKind::UrcAtEnd);
    if (!send) return reply_ok(t.simple);  // abandoned with ESC
    const int mr = next_reference_;
    // Runs 1 to 255 and then starts at 1 again: 254 gives 255, and 255 gives 255 % 255 + 1 = 1.
    // The number is used up even if the delivery is aborted.
    next_reference_ = next_reference_ % 255 + 1;
    // The message is recorded with the answer, so an aborted delivery leaves none, but `at` is the
    // end of the text. The abandoned flag marks an ESC that damage on the line turned into Ctrl-Z:
    // 0x1B with its lowest bit flipped is 0x1A.
    reply(t.sms_delivery, {"+CMGS: " + std::to_string(mr), "OK"},
          [this, mr, to = sms_to_, text = sms_text_, at = clock_.now(), abandoned = chip_byte_ == 0x1B] {
              messages_.push_back({at, to, text, mr, abandoned});
              log_.emit("sms", {{"to", loggable(to)}, {"text", loggable_line(text, config_.secret)}, {"reference", mr}});
          });
}

void Modem::do_sapbr(const std::vector<Arg>& a) {
    const ModemTiming t = timing_now();
    if (a.size() < 2) return reply_error();
    const auto type = to_int(a[0]);
    const auto cid = to_int(a[1]);
    if (!type || !cid || *cid != 1) return reply_error();  // only bearer profile 1 exists here
    // Types 3 and 4 set and list the profile, 1 and 0 open and close the bearer, and 2 reports it.
    // Opening twice or closing a closed bearer is an error.
    switch (*type) {
    case 3: {
        if (a.size() != 4 || !a[2].quoted) return reply_error();
        // Parameter names are taken in any case; an APN is stored as typed.
        const std::string param = upper(a[2].text);
        if (param == "CONTYPE") {
            const std::string v = upper(a[3].text);
            if (v != "GPRS" && v != "CSD") return reply_error();
            return reply_ok(t.simple, [this, v] { contype_ = v; });
        }
        if (param == "APN") return reply_ok(t.simple, [this, v = a[3].text] { apn_ = v; });
        if (param == "USER" || param == "PWD" || param == "PHONENUM" || param == "RATE") return reply_ok(t.simple);
        return reply_error();
    }
    case 1:
        if (bearer_open_) return reply(t.simple, {cme_error(3, "operation not allowed")});
        return reply_ok(t.bearer_open, [this] {
            bearer_open_ = true;
            attached_ = true;  // opening the bearer attaches when needed
        });
    case 0:
        if (!bearer_open_) return reply(t.simple, {cme_error(3, "operation not allowed")});
        return reply_ok(t.bearer_close, [this] {
            bearer_open_ = false;
            // A request remembers the bearer it was made on, so it fails after a close even if the
            // bearer is open again by the time of its report.
            ++bearer_epoch_;
        });
    case 2:
        // Status 1 is an open bearer with a fixed address, 3 a closed one with zeros.
        return reply(t.simple, {std::string("+SAPBR: 1,") + (bearer_open_ ? "1,\"10.64.0.2\"" : "3,\"0.0.0.0\""), "OK"});
    case 4:
        return reply(t.simple, {"+SAPBR:", "CONTYPE: " + contype_, "APN: " + apn_, "OK"});
    default:
        return reply_error();
    }
}

void Modem::do_httppara(const std::vector<Arg>& a) {
    const ModemTiming t = timing_now();
    if (!http_ || a.size() != 2 || !a[0].quoted) return reply_error();
    const std::string param = upper(a[0].text);
    if (param == "CID") {
        Arg v = a[1];
        v.quoted = false;  // "1" and 1 are both taken
        const auto cid = to_int(v);
        if (!cid || *cid < 1 || *cid > 3) return reply_error();
        return reply_ok(t.simple, [this, c = int(*cid)] { http_cid_ = c; });
    }
    if (param == "URL") {
        if (!a[1].quoted) return reply_error();
        // The text is stored unchecked; http_report takes it apart, so a bad URL shows up as a
        // status in the report and not as an error here.
        return reply_ok(t.simple, [this, url = a[1].text] { http_url_ = url; });
    }
    static const char* const kOther[] = {"UA", "PROIP", "PROPORT", "REDIR", "BREAK", "BREAKEND",
                                         "TIMEOUT", "CONTENT", "USERDATA"};
    // Known parameters without an effect in this model are acknowledged and not stored.
    for (const char* k : kOther)
        if (param == k) return reply_ok(t.simple);
    return reply_error();
}

void Modem::do_httpdata(const std::vector<Arg>& a) {
    const ModemTiming t = timing_now();
    if (!http_ || a.size() != 2) return reply_error();
    const auto size = to_int(a[0]);
    const auto time_ms = to_int(a[1]);
    if (!size || *size < 1 || static_cast<std::size_t>(*size) > config_.max_http_data) return reply_error();
    if (!time_ms || *time_ms < 1000 || *time_ms > 120000) return reply_error();
    if (fault_now(ModemFaultKind::NoDownload)) return finish_command();  // swallowed: no answer at all

    // As with a message, data is taken from here on, even before the DOWNLOAD prompt is out.
    mode_ = ModemMode::RequestData;
    DataEntry entry;
    // Still the start of the command here; data_end() moves busy_since_ on, so it has to be saved
    // now.
    entry.command = busy_since_;
    entry.command_damaged = current_line_damaged_;
    data_entries_.push_back(std::move(entry));
    data_.clear();
    data_sent_.clear();
    data_size_ = static_cast<std::size_t>(*size);
    // The final OK needs both the prompt on the line and the data complete, in either order.
    // Whichever comes second finds the other's flag set and sends the OK.
    download_sent_ = false;
    data_complete_ = false;
    const Cycle limit = cycles_from_ms(static_cast<double>(*time_ms));
    reply(
        t.download_prompt, {},
        [this, limit] {
            // The time limit runs from the end of the prompt.
            send_line("DOWNLOAD", [this, limit, serial = answer_serial_] {
                // The data may have ended while DOWNLOAD was still in the transmit queue, and the
                // command been aborted since; then no OK and no timer may follow.
                if (serial != answer_serial_) return;
                download_sent_ = true;
                if (!data_entries_.empty() && data_entries_.back().prompt == kNever) data_entries_.back().prompt = clock_.now();
                if (data_complete_) return reply_ok(timing_now().data_done);
                // With the data already complete no limit is needed; otherwise data_end() runs at
                // the limit with whatever has come by then.
                if (mode_ == ModemMode::RequestData)
                    data_timer_ = at_cycle(clock_.now() + limit, [this] { data_end(); });
            });
            interject_at(ModemFaultKind::UrcAtPrompt);
        },
        false);
}

void Modem::on_data_byte(std::uint8_t byte) {
    // No byte is special here: CR, Ctrl-Z and ESC are data, and nothing is echoed. Only the count
    // or the time limit ends the phase.
    record(byte, RxRole::Data);
    if (!data_entries_.empty() && data_entries_.back().first_byte == kNever) data_entries_.back().first_byte = clock_.now();
    data_ += static_cast<char>(byte);
    if (data_.size() >= data_size_) data_end();
}

void Modem::data_end() {
    // Reached from the last byte and from the timer; whichever comes second finds the mode changed
    // and does nothing.
    if (mode_ != ModemMode::RequestData) return;
    mode_ = ModemMode::Command;
    busy_since_ = clock_.now();
    clock_.cancel(data_timer_);
    data_timer_ = 0;
    // A body cut short by the time limit is kept and used just like a full one.
    http_data_ = data_;
    // Lets a later request name the entry its body came from, so a damaged upload can be traced to
    // the request that used it.
    http_data_entry_ = static_cast<int>(data_entries_.size()) - 1;
    if (!data_entries_.empty()) {
        DataEntry& e = data_entries_.back();
        e.ended = clock_.now();
        e.bytes = data_.size();
        e.data = redact_secrets(data_, config_.secret);
        e.sent = redact_secrets(data_sent_, config_.secret);
        // Damaged when the modem holds other bytes than the chip sent, or when the command with
        // the size was itself damaged. A dropped byte leaves the count one short, so the phase
        // then runs on to further bytes or the time limit.
        e.damaged = data_sent_ != data_ || e.command_damaged;
    }
    log_.emit("modem_rx", {{"line", loggable_line(data_, config_.secret)}, {"data", true}, {"bytes", data_.size()}});
    interject_at(ModemFaultKind::UrcAtEnd);
    // OK follows the prompt; data that came in full before the prompt was out waits for it.
    if (download_sent_) return reply_ok(timing_now().data_done);
    data_complete_ = true;
}

void Modem::do_httpaction(const std::vector<Arg>& a) {
    const ModemTiming t = timing_now();
    // A second request is refused until the report of the first is out, or the session has ended.
    if (!http_ || a.size() != 1 || action_pending_) return reply_error();
    const auto n = to_int(a[0]);
    // 0 is GET, 1 is POST and 2 is HEAD; the value later indexes the method table in http_report.
    if (!n || *n < 0 || *n > 2) return reply_error();
    const int action = int(*n);
    reply_ok(t.simple, [this, action] {
        action_pending_ = true;
        // The request is made now, of the URL and the body this session holds now: what the
        // chip does before the report comes does not change it.
        PendingRequest request{action, http_url_, action == 1 ? http_data_ : std::string(), action == 1 ? http_data_entry_ : -1,
                               http_session_, bearer_epoch_};
        // The report is tied to the epoch and the session but not to the answer serial, so
        // aborting a later command does not stop it.
        at_cycle(clock_.now() + slowed(timing_now().action_report), [this, request = std::move(request)] {
            if (request.session != http_session_) return;  // ended by AT+HTTPTERM (or a restart)
            http_report(request);
        });
    });
}

void Modem::http_report(const PendingRequest& request) {
    action_pending_ = false;
    const int action = request.action;
    HttpRequest r;
    r.cycle = clock_.now();
    r.action = action;
    // Only the record gets the redacted text; the cloud is given the URL and body as the chip sent
    // them.
    r.url = redact_secrets(request.url, config_.secret);
    if (action == 1) {
        r.data = redact_secrets(request.data, config_.secret);
        r.data_entry = request.data_entry;
    }

    std::string_view url = request.url;
    if (istarts_with(url, "http://")) url.remove_prefix(7);
    else if (istarts_with(url, "https://")) url.remove_prefix(8);
    // Splits by views into request.url, without copies. For h:80/a?x=1 the host is h, the rest
    // :80/a?x=1 loses its port and becomes /a?x=1, and then the path is /a and the query x=1.
    const auto host_end = url.find_first_of("/:?");
    const std::string_view host = url.substr(0, host_end);
    std::string_view path = host_end == std::string_view::npos ? "/" : url.substr(host_end);
    if (!path.empty() && path[0] == ':') {  // a port number: skip it
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? "/" : path.substr(slash);
    }
    std::string_view query;
    if (const auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    // A URL such as h?x=1 has a query but no path; it is asked for as /.
    if (path.empty()) path = "/";

    HttpReply reply;
    // The bearer is checked before the host, so a closed bearer gives 601 even for a host that
    // does not exist.
    if (!bearer_open_ || request.bearer != bearer_epoch_) {
        reply.status = 601;  // network error: no bearer, or the one the request went out on closed
    } else if (host.empty() || cloud_ == nullptr || !cloud_->serves(host)) {
        reply.status = 603;  // DNS error
    } else {
        static const char* const kMethods[] = {"GET", "POST", "HEAD"};
        // A POST passes its body and the other methods pass the query, so a query in a POST's URL
        // does not reach the cloud.
        reply = cloud_->request(kMethods[action], host, path, action == 1 ? std::string_view(request.data) : query);
        if (action == 2) reply.body.clear();
    }
    r.status = reply.status;
    r.reply = reply.body;
    requests_.push_back(std::move(r));
    // Failed requests are stored too: after a 601 or 603 +HTTPREAD works and shows an empty body.
    // It is stored before the report is queued, so the chip can read it as soon as it sees the
    // report.
    http_reply_ = reply;
    have_reply_ = true;
    unsolicited("+HTTPACTION: " + std::to_string(action) + "," + std::to_string(reply.status) + "," +
                std::to_string(reply.body.size()));
}

std::vector<Modem::ReceivedByte> Modem::received() const {
    std::vector<ReceivedByte> out = received_;
    std::string text;
    text.reserve(out.size());
    // One character per byte, dropped or stray ones included, so a position in the text is also an
    // index into the copy.
    for (const auto& b : out) text += static_cast<char>(b.byte);
    auto mask = [&](std::size_t from, std::size_t to) {
        // The bound on out.size() also covers npos, so a value with no terminator yet is masked to
        // the end.
        for (std::size_t i = from; i < to && i < out.size(); ++i) out[i].byte = '*';
    };
    const std::string_view secret = config_.secret;
    if (!secret.empty())
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret.size()))
            mask(at, at + secret.size());
    constexpr std::string_view kKey = "api_key=";
    // Masks the value after each key up to &, a quote or the line end, whether or not it equals
    // the configured secret. The search runs over the unmasked text, so earlier masking hides no
    // match.
    for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
        const auto value = at + kKey.size();
        mask(value, text.find_first_of("&\r\n\"", value));
    }
    return out;
}

std::vector<Modem::ReceivedByte> Modem::escapes() const {
    std::vector<ReceivedByte> out;
    // Looks at every recorded byte whatever its role, so an ESC sent outside a message text, or
    // while the modem was not listening, is included.
    for (const auto& b : received_)
        if (b.byte == 0x1B) out.push_back(b);
    return out;
}

Modem::State Modem::state() const {
    State s;
    s.mode = mode_;
    s.echo = echo_;
    s.text_mode = text_mode_;
    s.cmee = cmee_;
    s.attached = attached_;
    s.bearer_open = bearer_open_;
    s.contype = contype_;
    s.apn = apn_;
    s.http_initialised = http_;
    s.http_cid = http_cid_;
    s.http_url = redact_secrets(http_url_, config_.secret);
    // Asks silent_now() and not awake(), so taking a snapshot during a silence does not mark the
    // exchange as interrupted.
    s.silent = silent_now();
    return s;
}

}  // namespace vboard
