// The GSM/GPRS modem on the controller's modem port: an AT command interpreter with short
// messages in text mode, GPRS attach, bearer profile 1 and the modem's own HTTP client, which
// reaches the cloud channel update service model.
//
// On the line: command lines start with "AT" and end with CR; echo is on at power-up (ATE0 turns
// it off); answers are V1 text, CR LF "OK" CR LF, "ERROR", "+CME ERROR: ..." or "+CMS ERROR: n".
// AT+CMGS="number" answers CR LF "> " and then takes the message text up to 0x1A (send) or
// 0x1B (abandon). AT+HTTPDATA=size,time answers "DOWNLOAD" and takes up to size bytes within
// time ms, then "OK". AT+HTTPACTION=n answers "OK" at once and "+HTTPACTION: n,status,length"
// once the request is done. After power-up it reports "RDY", "+CFUN: 1", "+CPIN: READY",
// "Call Ready" and "SMS Ready".
//
// Commands are carried out one after another: a line that arrives while an answer is still due
// waits for it. Mode changes take effect at the command's CR, so message text or request data
// that the chip sends before the prompt has come is still taken as text or data.
//
// Every answer comes after a delay of its own (ModemTiming), on the board's scheduler; bytes go
// to the chip one per frame time of its serial port. Faults (modem_faults.hpp) make it fall
// silent, answer ERROR, swallow prompts, lose or damage bytes, answer slowly or interject
// unsolicited lines.
//
// Events: "modem_rx" per command line, message text and request data received; "modem_tx" per
// line sent (echo, answers, prompts, unsolicited); "sms" per message handed over for delivery.
// The channel write key never appears in any of them: request data and command lines are
// logged with the value of api_key (and any verbatim copy of the configured secret) redacted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/serial.hpp"
#include "parts/cloud_service.hpp"
#include "parts/modem_faults.hpp"

namespace vboard {

struct ModemTiming {
    Cycle simple = cycles_from_ms(3);              // AT, ATE, +CMGF, +SAPBR=3, +HTTPPARA, ...
    Cycle cfun = cycles_from_ms(20);
    Cycle attach = cycles_from_ms(800);            // +CGATT=1
    Cycle detach = cycles_from_ms(300);            // +CGATT=0
    Cycle bearer_open = cycles_from_seconds(2.5);  // +SAPBR=1,1
    Cycle bearer_close = cycles_from_ms(600);      // +SAPBR=0,1
    Cycle http_init = cycles_from_ms(10);
    Cycle sms_prompt = cycles_from_ms(15);         // +CMGS line -> "> "
    Cycle sms_delivery = cycles_from_seconds(2.0); // 0x1A -> "+CMGS: mr" and OK
    Cycle download_prompt = cycles_from_ms(5);     // +HTTPDATA line -> "DOWNLOAD"
    Cycle data_done = cycles_from_ms(2);           // end of the request data -> OK
    Cycle action_report = cycles_from_seconds(1.5);// +HTTPACTION OK -> "+HTTPACTION: ..."
    // Power-up messages, counted from the modem's power-up.
    Cycle rdy = cycles_from_ms(100);
    Cycle sim_ready = cycles_from_ms(150);         // "+CFUN: 1" and "+CPIN: READY"
    Cycle call_ready = cycles_from_seconds(2.0);   // "Call Ready" and "SMS Ready"
};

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
    };
    struct SentMessage {
        Cycle cycle = 0;  // when the 0x1A arrived
        std::string to;
        std::string text;
        int reference = 0;
    };
    struct HttpRequest {
        Cycle cycle = 0;      // when the request was made
        int action = 0;       // 0 GET, 1 POST, 2 HEAD
        std::string url;
        std::string data;     // request data (secrets redacted)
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

    const std::vector<ReceivedLine>& commands() const { return commands_; }
    const std::vector<SentMessage>& messages() const { return messages_; }
    const std::vector<HttpRequest>& requests() const { return requests_; }
    State state() const;
    const ModemConfig& config() const { return config_; }

private:
    using Lines = std::vector<std::string>;
    enum class Parse : std::uint8_t { Idle, GotA, InLine };

    void on_chip_byte(std::uint8_t byte);
    void on_command_byte(std::uint8_t byte);
    void on_text_byte(std::uint8_t byte);
    void on_data_byte(std::uint8_t byte);

    void line_complete();
    void start_command(const std::string& line);
    void dispatch(const std::string& line);
    void finish_command();

    void do_cmgs(const std::vector<AtParam>& a);
    void do_sapbr(const std::vector<AtParam>& a);
    void do_httppara(const std::vector<AtParam>& a);
    void do_httpdata(const std::vector<AtParam>& a);
    void do_httpaction(const std::vector<AtParam>& a);
    void message_end(bool send);
    void data_end();
    void http_report(int action);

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
    void schedule_fault_urcs();
    void unsolicited(const std::string& text);

    Scheduler& clock_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // scheduled work checks it
    SerialPort& port_;
    EventLog& log_;
    CloudService* cloud_;
    ModemConfig config_;

    ModemFaultPlan plan_;
    std::vector<std::uint64_t> fault_counts_;
    std::vector<Scheduler::EventId> fault_urc_events_;
    ModemFaultRandom random_;

    std::uint64_t epoch_ = 0;
    bool interrupted_ = false;  // a silence was seen; abandon the exchange when it ends

    // Line assembly.
    Parse parse_ = Parse::Idle;
    std::string line_;
    bool busy_ = false;
    std::deque<std::string> pending_lines_;
    std::uint64_t command_count_ = 0;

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
    HttpReply http_reply_;
    bool have_reply_ = false;
    bool action_pending_ = false;

    // The exchange under way.
    std::string sms_to_;
    std::string sms_text_;
    int next_reference_ = 1;
    std::uint64_t message_seq_ = 0;
    std::string data_;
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
    std::vector<SentMessage> messages_;
    std::vector<HttpRequest> requests_;
};

}  // namespace vboard
