# The controller's sources beyond the board set-up and the serial-port driver, for the image
# (firmware/Sudora/CMakeLists.txt) and for the host build of the unit tests (tests/CMakeLists.txt).
# Paths are relative to this directory.
set(SUDORA_CONTROLLER_SOURCES
    main.cpp
    machine_state.cpp
    console_line.cpp
    run_control.cpp
    run_interrupts.cpp
    status_frame.cpp
    lcd_driver.cpp
    seven_segment.cpp
    tick_clock.cpp
    loop_wake.cpp
    telemetry.cpp
    serial_output.cpp
    modem_link.cpp
    free_clock.cpp
    button_debounce.cpp)
