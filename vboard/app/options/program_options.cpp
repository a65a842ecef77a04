/*
 * Builds the command-line parser from one table. Each entry pairs an option's texts with a
 * function that binds it to a member of ProgramOptions, through helpers for single values, flags
 * and repeatable options. add_program_options() walks the table twice: the first pass creates the
 * options, the second links those that need or exclude one another. CLI11 writes to the bound
 * members while it parses, so the ProgramOptions object must stay alive and in place until then.
 */
#include "options/program_options.hpp"

#include "options/option_checks.hpp"
#include "cpu/cores.hpp"

namespace vboard::app {

namespace {

using Declaration = OptionDeclaration;

// The type of `target` decides how CLI11 converts the text, and a value that does not convert is a
// parse error. The name decides the kind of option: "image", without dashes, becomes a positional
// argument, "--for" a named one.
template <class T>
CLI::Option* value_option(CLI::App& app, const Declaration& d, T& target) {
    return app.add_option(std::string(d.name), target, std::string(d.help));
}

// A flag takes no value, so its entries leave the value's name empty; giving the flag sets
// `target` to true.
CLI::Option* flag_option(CLI::App& app, const Declaration& d, bool& target) {
    return app.add_flag(std::string(d.name), target, std::string(d.help));
}

// A repeatable option takes one value each time it is given: `--fault a --fault b IMAGE`
// leaves IMAGE to the positional argument.
template <class T>
CLI::Option* repeatable_option(CLI::App& app, const Declaration& d, std::vector<T>& target) {
    // Bound to a vector, an option would by default go on taking the words that follow it. With
    // extra arguments off, each occurrence adds one element, in the order given.
    return value_option(app, d, target)->allow_extra_args(false);
}

// The functions capture nothing, which lets them convert to the plain pointer in `add`; what they
// need comes in as arguments. The last three fields go by position (group, needs, excludes), so
// --web writes {} twice to reach its excludes. A name in needs or excludes must be spelt exactly
// as some entry's name, since it is looked up when the parser is built.
constexpr Declaration kDeclarations[] = {
    {"image", "IMAGE.elf", "firmware image (.elf)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.image)->required(); }},
    {"--for", "SECONDS", "run this many seconds of simulated time at full speed, then stop",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.seconds)->check(simulated_seconds()); }},
    {"--script", "FILE", "scripted inputs at simulated times",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.script_path); }},
    {"--events", "FILE", "write the JSON-lines event log to FILE ('-' for standard output)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.events_path); }},
    {"--core", "NAME", "CPU core:",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) {
         // The list of cores is put together at run time, so the help in the table is only its
         // beginning and the full text is set here. An entry that does this must not have excludes
         // as well: the second pass of add_program_options() would set the description again from
         // the table's help alone.
         return value_option(a, d, o.core)
             ->check(CLI::IsMember(core_names()))
             ->description(std::string(d.help) + " " + describe_cores());
     }},
    {"--console", "keys|pty",
     "front panel: UART0 on the panel's keyboard (keys) or on a pseudo-terminal (pty) for picocom, screen or minicom",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) {
         // The words must match exactly; "PTY" is refused.
         return value_option(a, d, o.console)->check(CLI::IsMember({"keys", "pty"}));
     }},
    {"--modem-fault", "SPEC",
     "make the modem misbehave, e.g. 'silent', 'silent@40;recover@100', 'error=AT+SAPBR=1', 'no-prompt', 'slow*5', "
     "'restart@90', 'no-echo', 'urc:AT+CMGS=>', 'cmt@60=OK', 'busy=abort', 'delay:AT+SAPBR=1,1=86s' (repeatable; "
     "syntax in vboard/parts/modem_faults.hpp)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return repeatable_option(a, d, o.modem_fault_specs); }},
    {"--modem-delay", "NAME=TIME",
     "one of the modem's answer delays, e.g. sms_delivery=20s or bearer_open=1500ms (repeatable)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return repeatable_option(a, d, o.modem_delay_specs); }},
    {"--fault", "FAULTS",
     "a hardware fault for the self-tests, e.g. 'flash-bit=0x400:3', 'ram-stuck=0x20001000:5:1', 'reg-stuck=r4:7:0', "
     "'clock=+8%@5', 'hang=Timer_main_handler@12' (repeatable; syntax in vboard/board/fault_injection.hpp)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return repeatable_option(a, d, o.fault_texts); }},
    {"--bounce", "N[:DURATION]", "every press and release of both buttons bounces N times over DURATION (default 5ms)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.bounce_text); }},
    {"--web", "[ADDR:]PORT",
     "the front panel as a web page (address 127.0.0.1 unless given; port 0: any free port); the program prints the "
     "address to open",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.web_listen); },
     {}, {}, "--for --console --gdb"},
    {"--web-host", "NAME",
     "with --web: a further name the page may be opened by, e.g. a DNS name of this machine (repeatable); other names "
     "are refused",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return repeatable_option(a, d, o.web_access.host_names); },
     {}, "--web"},
    {"--web-share-trace", "",
     "with --web: offer the value-change dump to other machines too (it holds every byte on the serial lines, the "
     "write key among them); by default only this machine may download it",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return flag_option(a, d, o.web_access.share_trace); },
     {}, "--web"},
    {"--check", "",
     "check the run's invariants at its end (the motor, typed bytes, messages, the modem's order, uploads, the "
     "digits); exit status 3 and each violation on standard error when one is broken",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return flag_option(a, d, o.check_run); }},
    {"--gdb", "PORT",
     "GDB server on 127.0.0.1:PORT (0: any free port); the run waits halted at reset for the debugger",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) {
         // Both ends of the range are allowed; 0 has to pass because it asks for any free port.
         return value_option(a, d, o.debug.gdb_port)->check(CLI::Range(0, 65535));
     }},
    {"--vcd", "FILE",
     "value-change dump of pins, serial lines and exceptions to FILE (GTKWave; sigrok-cli -I vcd:downsample=62500)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.debug.vcd_path); }},
    {"--vcd-pins", "PINS", "pins in the dump, e.g. PB0-PB7,PF1; by default",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) {
         // The table's help stops at "by default" so that the pin list can complete the sentence
         // from the debug tools' own default.
         return value_option(a, d, o.debug.vcd_pins)->description(std::string(d.help) + " " + debug::default_pin_list());
     }},
    {"--vcd-uarts", "N ...", "UARTs whose lines the dump draws (default 0 5)",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) {
         // Unlike the repeatable options, one occurrence may carry several numbers, from none to
         // eight, which is as many as the range 0 to 7 holds. The range check applies to each
         // number.
         return value_option(a, d, o.debug.vcd_uarts)->check(CLI::Range(0, 7))->expected(0, 8);
     }},
    {"--vcd-mask-key", "",
     "draw the write key's bytes on the dump's serial lines as '*' (its header says so); without it the dump holds "
     "the key as sent",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return flag_option(a, d, o.debug.vcd_mask_key); }},
    {"--trace-exceptions", "FILE",
     "JSON lines of every exception entry, return and tail-chain (number, cycle, priority, preempted exception, "
     "nesting depth, stack pointer) to FILE",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.debug.exception_trace_path); }},
    {"--coverage", "FILE",
     "line and branch coverage of the firmware at the end of the run, as an lcov tracefile to FILE",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.recording.coverage_path); }},
    {"--profile", "FILE",
     "cycles per function and call stack at the end of the run: callgrind format to FILE, folded stacks to "
     "FILE.folded",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.recording.profile_path); }},
    {"--wash-seconds", "N", "testing: cut every wash to this many remaining seconds when it starts",
     [](CLI::App& a, const Declaration& d, ProgramOptions& o) { return value_option(a, d, o.wash_seconds); },
     "Testing"},
};

// Splits at blanks only; a tab would stay inside a word. Leading, trailing and doubled blanks
// yield no empty words, and an empty text yields an empty vector, so entries without excludes skip
// the loop that uses this.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> out;
    std::string word;
    for (char c : s) {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            // A moved-from string has no specified content, so it is cleared before the next word
            // is collected.
            out.push_back(std::move(word));
            word.clear();
        }
    }
    // The last word has no blank after it to end it: of "--for --console --gdb", the --gdb is
    // added here.
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const OptionDeclaration> option_declarations() { return kDeclarations; }

// Call this once for each parser: CLI11 throws when a name is added a second time.
void add_program_options(CLI::App& app, ProgramOptions& o) {
    for (const Declaration& d : kDeclarations) {
        CLI::Option* option = d.add(app, d, o);
        // Shown in --help after the option's name in place of CLI11's own type text, so --for
        // reads SECONDS.
        option->option_text(std::string(d.value));
        // The test matters: CLI11 hides an option whose group is set to an empty name, so options
        // without a heading must keep the default group.
        if (!d.group.empty()) option->group(std::string(d.group));
    }
    // The relations once every option exists (--web excludes --gdb, which comes after it).
    for (const Declaration& d : kDeclarations) {
        // CLI11 throws if a name is not found, so a misspelt relation in the table shows as soon
        // as the parser is built.
        CLI::Option* option = app.get_option(std::string(d.name));
        // This relation goes one way: --web-host without --web is an error, --web alone is not.
        if (!d.needs.empty()) option->needs(app.get_option(std::string(d.needs)));
        // Gathers the excluded names for the help. For --web it grows from "--for" to "--for,
        // --console, --gdb", and the description then ends in "; not with --for, --console,
        // --gdb".
        std::string not_with;
        for (const std::string& other : words_of(d.excludes)) {
            // CLI11 records an exclusion on both options, so it is declared on one side only:
            // --gdb needs no entry naming --web.
            option->excludes(app.get_option(other));
            not_with += (not_with.empty() ? "" : ", ") + other;
        }
        // The value's name replaces CLI11's own line of needs and excludes: the help says them.
        if (!not_with.empty()) option->description(std::string(d.help) + "; not with " + not_with);
    }
}

}  // namespace vboard::app
