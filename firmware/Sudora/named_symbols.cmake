# The image's functions and variables that the virtual board, its panel, the tests, the
# benchmarks and the scripts find by name in the ELF: they call them, set breakpoints on them or
# read and write them. The image links with whole-program optimisation, which would otherwise
# inline a function into its only caller, drop one nothing in the image calls, or fold a variable
# away; each name here is linked as if an outside object used it (-Wl,--undefined), so it keeps
# its own symbol, its body and its storage. A new name read from outside the image goes here.
set(SUDORA_NAMED_SYMBOLS
    # start-up and the handlers of the vector table
    main ResetISR NmiSR FaultISR IntDefaultHandler g_pfnVectors pui32Stack
    Switch_handler Timer_main_handler Timer_LED_handler Timer_LCD_handler Timer_7seg_handler
    Timer_0_8shandler Timer_1_2shandler Timer_1shandler Timer_10shandler UART_handler UART5_handler
    # board set-up and the serial driver, called by the tests one by one
    LED_SW_init pwm_init Timer_Main_init Timer_LED_init Timer_LCD_init Timer_7seg_init
    Timer_log_0_8s Timer_log_1_2s Timer_log_1s Timer_log_10s
    UART_init UART_init_status UART_interrupt_init UART_read UART_write UART_rx_status
    seg7Disp1 seg7Disp10 seg7Disp100 seg7Disp1000
    # the loop's steps (breakpoints of the benchmarks and tests)
    main_pass sleep_until_work buttons_sample_step render_step link_step start_lcd_delay modem_port_put
    # state the panel, the run checker and the tests read
    mode state error str len timer_n sw_command enter_pressed presses_unacted line_overflow blink
    LCD1 LCD2 field1 field2 field3 field4
    console_copies_dropped modem_activity modem_configured modem_restarts link_recoveries link_waiting
    messages_waiting messages_sent messages_dropped messages_given_up messages_unconfirmed
    recipient_command uploads_posted uploads_refused uploads_skipped)

# With the self-test option in the image: the reset tests the start-up's assembly calls, and the
# self-test state the tests read.
set(SUDORA_SELFTEST_NAMED_SYMBOLS
    selftest_cpu_registers selftest_march_sram selftest_after_ram_test selftest_pass_end selftest_sram_block
    selftest_fault_code selftest_reset_cause selftest_stack_guard selftest_flash_checksum)
