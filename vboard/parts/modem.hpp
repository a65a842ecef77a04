// The GSM/GPRS modem on the controller's modem port: an AT command interpreter with short
// messages in text mode, GPRS attach, bearer profile 1 and the modem's own HTTP client, which
// reaches the cloud channel update service model.
//
// On the line: command lines start with "AT" and end with CR; echo is on at power-up (ATE0 turns
// it off); answers are V1 text, CR LF "OK" CR LF, "ERROR", "+CME ERROR: ..." or "+CMS ERROR: n".
// AT+CMGS="number" answers CR LF "> " and then takes the message text up to 0x1A (send) or
// 0x1B (abandon); a CR inside the text starts a new text line, with CR LF and a new "> ". AT+HTTPDATA=size,time answers "DOWNLOAD" and takes up to size bytes within
// time ms, then "OK". AT+HTTPACTION=n answers "OK" at once and "+HTTPACTION: n,status,length"
// once the request is done; the request is made of the URL and body at the OK, ends with no
// report at AT+HTTPTERM, and reports a network error if its bearer closed meanwhile. After power-up it reports "RDY", "+CFUN: 1", "+CPIN: READY",
// "Call Ready" and "SMS Ready". After a restart it hears nothing until its "RDY" is on the line,
// so no answer comes before the power-up report.
//
// Commands are carried out one after another: a line that arrives while an answer is still due
// waits for it (unless a busy= fault says otherwise). Mode changes take effect at the command's
// CR, so message text or request data that the chip sends before the prompt has come is still
// taken as text or data.
//
// Every answer comes after a delay of its own (ModemTiming), on the board's scheduler; bytes go
// to the chip one per frame time of its serial port. Faults (modem_faults.hpp) make it fall
// silent, answer ERROR, swallow prompts, lose or damage bytes, answer slowly or interject
// unsolicited lines.
//
// Events: "modem_rx" per command line, message text and request data received (and per line lost
// or command aborted, flagged "lost" or "aborted"); "modem_tx" per line sent (echo, answers,
// prompts, unsolicited); "sms" per message handed over for delivery; "modem_restart" per restart.
// The channel write key never appears in any of them: request data and command lines are
// logged with the value of api_key (and any verbatim copy of the configured secret) redacted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/serial.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem_faults.hpp"
#include "parts/modem_timing.hpp"

namespace vboard {

enum class EchoStyle : std::uint8_t {
    WholeLine,  // the command line comes back after its CR, before the answer
    PerByte,    // each byte comes back as it is received
};

struct ModemConfig {
    ModemTiming timing;
    EchoStyle echo_style = EchoStyle::WholeLine;
    bool text_mode_at_power_up = false;  // +CMGF=0 (PDU mode) until the controller asks for text
    int cmee_at_power_up = 2;            // verbose errors: "+CME ERROR: operation not allowed"
    bool power_up_messages = true;
    std::string secret;                  // redacted wherever it would be logged
    std::size_t max_http_data = 8192;    // the largest AT+HTTPDATA size accepted
};

enum class ModemMode : std::uint8_t { Command, MessageText, RequestData };

// One parameter of an extended command: its text, and whether it was in double quotes.
struct AtParam {
    std::string text;
    bool quoted = false;
};

class Modem {
public:
    struct ReceivedLine {
        Cycle cycle = 0;
        std::string line;  // as received, without the CR (secrets redacted)
        bool aborted = false;  // ended by a byte received while it ran (busy=abort)
    };
    // What the modem took a byte it received for.
    enum class RxRole : std::uint8_t {
        Command,     // part of a command line, from the A of "AT" to its CR
        Stray,       // in command mode but outside a command line (before "AT", a line feed, ...)
        Text,        // message text after AT+CMGS
        TextEnd,     // the 0x1A that ended a message text entry (send)
        TextEscape,  // the ESC that ended a message text entry (abandon)
        Data,        // request data after AT+HTTPDATA
        Unheard,     // not heard: the modem was silent, or an rx-drop fault took it
        Ignored,     // within 125 ms of a running command's CR, under busy=abort
        Abort,       // the byte that aborted a running command, under busy=abort
    };
    struct ReceivedByte {
        Cycle cycle = 0;
        std::uint8_t byte = 0;  // as the modem took it (after any rx-corrupt fault)
        RxRole role = RxRole::Stray;
    };
    struct SentMessage {
        Cycle cycle = 0;  // when the 0x1A arrived
        std::string to;
        std::string text;
        int reference = 0;
        // The chip ended the text with ESC (abandon) and the modem took it as 0x1A, one bit
        // apart (an rx-corrupt fault): sent though the chip had given it up.
        bool abandoned = false;
    };
    // A command line whose CR came while the modem still carried out the one before (whatever
    // the busy mode then did with it), or the byte that aborted a running command.
    struct BusyInput {
        Cycle cycle = 0;
        std::string line;          // secrets redacted; empty for an aborting byte
        ModemBusyMode mode = ModemBusyMode::Buffer;
        std::string running;       // the command it still carried out (secrets redacted)
        Cycle running_since = 0;   // that command's CR, or its message text's 0x1A
    };
    // One request data entry after AT+HTTPDATA.
    struct DataEntry {
        Cycle command = 0;         // the CR of the AT+HTTPDATA line
        Cycle prompt = kNever;     // the last byte of "DOWNLOAD" on the line (kNever: never sent)
        // The last byte of an unsolicited "DOWNLOAD" line (an urc fault) sent after the command,
        // before its own prompt: no link can tell the two apart.
        Cycle unsolicited_download = kNever;
        Cycle first_byte = kNever; // the first data byte received
        Cycle ended = kNever;      // the data complete (size reached or time up)
        std::size_t bytes = 0;
        std::string data;          // secrets redacted
        // What the chip sent while the modem was in this entry and listening, before any rx-drop
        // or rx-corrupt fault took or changed a byte (secrets redacted), and whether the data
        // the modem took differ from it (compared before redaction, so a damaged key counts) or
        // its AT+HTTPDATA line reached the modem damaged (a size or time changed on the way: with
        // echo off the modem then takes another body than the chip sends, unseen).
        std::string sent;
        bool command_damaged = false;
        bool damaged = false;
    };
    struct HttpRequest {
        Cycle cycle = 0;      // when the request was made
        int action = 0;       // 0 GET, 1 POST, 2 HEAD
        std::string url;
        std::string data;     // request data (secrets redacted)
        // The index in data_entries() of the entry whose data it posted (-1: none, as for a GET
        // or a POST with no data entry in its HTTP session).
        int data_entry = -1;
        int status = 0;       // HTTP status, or the modem's own 6xx code
        std::string reply;    // response body
    };
    struct State {
        ModemMode mode = ModemMode::Command;
        bool echo = true;
        bool text_mode = false;
        int cmee = 2;
        bool attached = false;
        bool bearer_open = false;
        std::string contype;
        std::string apn;
        bool http_initialised = false;
        int http_cid = 0;
        std::string http_url;
        bool silent = false;
    };

    Modem(Scheduler& clock, SerialPort& port, EventLog& log, CloudService* cloud, ModemConfig config = {});
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;
    ~Modem();

    // Replaces the fault plan; takes effect from now on.
    void set_faults(ModemFaultPlan plan);
    const ModemFaultPlan& faults() const { return plan_; }

    // The command lines carried out, in order.
    const std::vector<ReceivedLine>& commands() const { return commands_; }
    // Command lines that were never carried out: discarded under busy=lose, or beyond the 8
    // lines a busy modem keeps.
    const std::vector<ReceivedLine>& lost_lines() const { return lost_lines_; }
    // Every byte received from the chip, in order, with what the modem took it for. The value
    // of api_key and any copy of the configured secret read as '*' (same length).
    std::vector<ReceivedByte> received() const;
    // The ESC bytes among them: role TextEscape when one ended a message text entry, Command or
    // Stray when it came in command mode, Data inside request data, Unheard or Ignored.
    std::vector<ReceivedByte> escapes() const;
    // How often the modem has restarted (restart@ faults).
    int restarts() const { return restarts_; }
    const std::vector<SentMessage>& messages() const { return messages_; }
    const std::vector<BusyInput>& busy_inputs() const { return busy_inputs_; }
    const std::vector<DataEntry>& data_entries() const { return data_entries_; }
    // When each restart (restart@) came.
    const std::vector<Cycle>& restart_cycles() const { return restart_cycles_; }
    const std::vector<HttpRequest>& requests() const { return requests_; }
    State state() const;
    const ModemConfig& config() const { return config_; }
    // What to redact from now on besides every api_key value (the board sets the key of each
    // image it loads).
    void set_secret(std::string secret) { config_.secret = std::move(secret); }

private:
    using Lines = std::vector<std::string>;
    enum class Parse : std::uint8_t { Idle, GotA, InLine };

    void on_chip_byte(std::uint8_t byte);
    void record(std::uint8_t byte, RxRole role);
    void abort_command();
    void lose_line(std::string line);
    ModemBusyMode busy_mode() const;
    bool echo_suppressed(std::string_view line) const;
    ModemTiming timing_now() const;
    void interject(const std::string& text, bool message);
    // The prefixed urc and cmt faults of this kind (UrcAtPrompt, UrcAtEnd) for the running command.
    void interject_at(ModemFaultKind kind);
    void restart();
    void on_command_byte(std::uint8_t byte);
    void on_text_byte(std::uint8_t byte);
    void on_data_byte(std::uint8_t byte);

    void line_complete();
    void start_command(const std::string& line, bool damaged);
    void dispatch(const std::string& line);
    void finish_command();

    void do_cmgs(const std::vector<AtParam>& a);
    void do_sapbr(const std::vector<AtParam>& a);
    void do_httppara(const std::vector<AtParam>& a);
    void do_httpdata(const std::vector<AtParam>& a);
    void do_httpaction(const std::vector<AtParam>& a);
    void message_end(bool send);
    void data_end();
    // A request as AT+HTTPACTION made it: what it posts, and the HTTP session and bearer it
    // went out in (a report after either ended is none, or a network error).
    struct PendingRequest {
        int action = 0;
        std::string url;
        std::string data;
        int data_entry = -1;
        std::uint64_t session = 0;
        std::uint64_t bearer = 0;
    };
    void http_report(const PendingRequest& request);

    // Sends `lines` (each framed CR LF ... CR LF) `delay` from now, after running `effect`;
    // with `done` the command is then complete and the next line may start.
    void reply(Cycle delay, Lines lines, std::function<void()> effect = {}, bool done = true);
    void reply_ok(Cycle delay, std::function<void()> effect = {}) { reply(delay, {"OK"}, std::move(effect)); }
    void reply_error();
    std::string cme_error(int code, std::string_view text) const;
    std::string cms_error(int code) const;

    // One line framed CR LF ... CR LF; `after` runs once its last byte is on the line; `flag`
    // names a true field of its "modem_tx" event (e.g. "unsolicited").
    void send_line(const std::string& text, std::function<void()> after = {}, const char* flag = nullptr);
    void send_raw(std::string_view bytes, std::function<void()> after = {});
    void start_tx();
    void deliver_next();
    Cycle frame() const;

    // Runs `fn` at `at` unless the exchange it belongs to was abandoned by a silence meanwhile.
    Scheduler::EventId at_cycle(Cycle at, std::function<void()> fn);
    bool awake();
    bool live(std::uint64_t epoch);
    bool silent_now() const;
    bool fault_active(const ModemFault& f) const;
    bool fault_now(ModemFaultKind kind) const;
    void reset_exchange();
    Cycle slowed(Cycle delay) const;
    bool hit(std::size_t fault_index);  // rate faults: does this byte get it?
    void schedule_power_up();
    void schedule_fault_events();
    void unsolicited(const std::string& text);
    void booted();

    Scheduler& clock_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // scheduled work checks it
    SerialPort& port_;
    EventLog& log_;
    CloudService* cloud_;
    ModemConfig config_;

    ModemFaultPlan plan_;
    std::vector<std::uint64_t> fault_counts_;
    std::vector<Scheduler::EventId> fault_events_;
    ModemFaultRandom random_;

    std::uint64_t epoch_ = 0;
    bool interrupted_ = false;  // a silence was seen; abandon the exchange when it ends
    std::uint64_t boot_ = 0;    // power-up lines of an earlier power-up do not come after a restart
    bool booting_ = false;      // powered up or restarted, "RDY" not yet sent: the modem hears nothing
    // Timed unsolicited lines that fell due while the modem was booting: a modem says nothing
    // before its "RDY", so they follow it.
    std::vector<std::pair<std::string, bool>> held_unsolicited_;
    int restarts_ = 0;

    // Line assembly.
    Parse parse_ = Parse::Idle;
    std::string line_;
    std::size_t line_start_ = 0;  // index in received_ of the A that may start a command line
    bool busy_ = false;
    Cycle busy_since_ = 0;        // the CR (or 0x1A) of the command that runs
    // A command line as the modem took it, and whether an rx fault took or changed a byte of it.
    struct PendingLine {
        std::string line;
        bool damaged = false;
    };
    std::deque<PendingLine> pending_lines_;
    bool line_damaged_ = false;         // the line being received
    bool current_line_damaged_ = false; // the command that runs
    std::uint64_t command_count_ = 0;
    std::string current_line_;    // the command that runs (or ran last)
    std::size_t current_index_ = 0;  // its index in commands_
    std::optional<Cycle> answer_override_;  // delay:PREFIX for its first answer
    std::uint64_t answer_serial_ = 0;       // an abort or restart voids the answers due

    // Settings and network state.
    ModemMode mode_ = ModemMode::Command;
    bool echo_ = true;
    bool text_mode_ = false;
    int cmee_ = 2;
    bool attached_ = false;
    bool bearer_open_ = false;
    std::string contype_;
    std::string apn_;
    bool http_ = false;
    int http_cid_ = 0;
    std::string http_url_;
    std::string http_data_;
    int http_data_entry_ = -1;  // the data entry http_data_ came from
    HttpReply http_reply_;
    bool have_reply_ = false;
    bool action_pending_ = false;
    std::uint64_t http_session_ = 0;  // counts AT+HTTPINIT, AT+HTTPTERM and restarts
    std::uint64_t bearer_epoch_ = 0;  // counts the bearer's closes (and restarts)

    // The exchange under way.
    std::string sms_to_;
    std::string sms_text_;
    int next_reference_ = 1;
    std::uint8_t chip_byte_ = 0;  // the byte being received, as the chip sent it (before rx faults)
    std::uint64_t message_seq_ = 0;
    std::string data_;
    std::string data_sent_;  // the chip's bytes of this entry before rx faults
    std::size_t data_size_ = 0;
    bool download_sent_ = false;
    bool data_complete_ = false;
    Scheduler::EventId data_timer_ = 0;

    // Transmitter.
    struct TxByte {
        std::uint8_t byte;
        std::function<void()> after;
    };
    std::deque<TxByte> tx_;
    bool tx_active_ = false;

    std::vector<ReceivedLine> commands_;
    std::vector<ReceivedLine> lost_lines_;
    std::vector<ReceivedByte> received_;
    std::vector<SentMessage> messages_;
    std::vector<HttpRequest> requests_;
    std::vector<BusyInput> busy_inputs_;
    std::vector<DataEntry> data_entries_;
    std::vector<Cycle> restart_cycles_;
};

}  // namespace vboard
