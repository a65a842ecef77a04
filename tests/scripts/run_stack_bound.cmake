# Runs the stack bound on the Sudora image: the .ci files (CALLGRAPHS, a glob pattern) are globbed
# here, at test time, so the check follows the image's sources. UART5_handler (modem input) is at priority 3; every other
# wired handler at 5; IntDefaultHandler only stops the processor. EXTRA (a list) adds arguments:
# the self-test image's assembly functions and its watchdog handler at priority 0.
file(GLOB callgraphs ${CALLGRAPHS})
if(NOT callgraphs)
    message(FATAL_ERROR "no call graphs match ${CALLGRAPHS}: build the firmware preset first")
endif()
execute_process(COMMAND ${PYTHON} ${SCRIPT} --callgraph ${callgraphs} --image ${IMAGE}
                        --from-image ResetISR --level 3=UART5_handler --rest-at 5 --ignore IntDefaultHandler ${EXTRA}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stack bound check failed (${rc})")
endif()
