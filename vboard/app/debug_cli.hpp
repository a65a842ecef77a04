// The command-line options of the debugging aids (GDB server, value-change dump, exception
// trace), kept apart from the program's other options.
#pragma once

#include <CLI/CLI.hpp>

#include "debug/debug_tools.hpp"

namespace vboard::app {

// The options write straight into `o` when the app parses, so `o` has to outlive that call. A
// value that fails a check makes the parse throw, which main turns into exit status 2.
inline void add_debug_options(CLI::App& app, debug::DebugOptions& o) {
    app.add_option("--gdb", o.gdb_port,
                   "GDB server on 127.0.0.1:PORT (0: any free port); the run waits halted at reset for the debugger")
        ->check(CLI::Range(0, 65535));
    app.add_option("--vcd", o.vcd_path, "value-change dump of pins, serial lines and exceptions to FILE (GTKWave; sigrok-cli -I vcd:downsample=62500)");
    app.add_option("--vcd-pins", o.vcd_pins, "pins in the dump, e.g. PB0-PB7,PF1 (default " + debug::default_pin_list() + ")");
    // The range check applies to each number, while expected() bounds how many follow the option:
    // up to eight, one for each UART from 0 to 7.
    app.add_option("--vcd-uarts", o.vcd_uarts, "UARTs whose lines the dump draws (default 0 5)")
        ->check(CLI::Range(0, 7))
        ->expected(0, 8);
    app.add_flag("--vcd-mask-key", o.vcd_mask_key,
                 "draw the write key's bytes on the dump's serial lines as '*' (its header says so); without it the dump holds the key as sent");
    app.add_option("--trace-exceptions", o.exception_trace_path,
                   "JSON lines of every exception entry, return and tail-chain (number, cycle, priority, preempted exception, nesting depth, stack pointer) to FILE");
}

}  // namespace vboard::app
