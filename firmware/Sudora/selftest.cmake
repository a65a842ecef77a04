# The household-appliance self-tests (selftest.hpp) as a build setting:
#   -DSUDORA_SELFTEST=ON   the Sudora image carries them (off by default: the image, its size and
#                          its tests stay as they are)
# Whatever the setting, the image Sudora_selftest is built with them, for the test suite.
option(SUDORA_SELFTEST "Build the Sudora image with the household-appliance self-tests" OFF)

set(SUDORA_SELFTEST_SOURCES selftest.cpp selftest_cpu.cpp selftest_sram.cpp selftest_flash.cpp
    selftest_clock.cpp selftest_watchdog.cpp)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(SUDORA_SELFTEST_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/Sudora_selftest.ld)
# The checksum of the flash image goes into the linked ELF before .bin and .hex are made.
set(SUDORA_SELFTEST_POST_LINK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/flash_crc.py
    ${CMAKE_OBJCOPY} ${CMAKE_NM} $<TARGET_FILE:@IMAGE@>)

if(SUDORA_SELFTEST)
    set(SUDORA_IMAGE_LINKER_SCRIPT ${SUDORA_SELFTEST_LINKER_SCRIPT})
    list(APPEND SUDORA_IMAGE_SOURCES ${SUDORA_SELFTEST_SOURCES})
    string(REPLACE "@IMAGE@" "Sudora" SUDORA_IMAGE_POST_LINK "${SUDORA_SELFTEST_POST_LINK}")
else()
    set(SUDORA_IMAGE_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/Sudora.ld)
    set(SUDORA_IMAGE_POST_LINK "")
endif()

# What every controller image needs beyond its sources.
function(sudora_controller_image_settings target)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${SUDORA_SETTINGS_INCLUDE_DIR})
    # Calls of the driver and display interface that nothing in the controller uses stay in the
    # image all the same (the section garbage collection would drop them): they belong to the
    # modules' interfaces, and tools and tests call them by name.
    target_link_options(${target} PRIVATE
        -Wl,--undefined=UART_read -Wl,--undefined=UART_write -Wl,--undefined=UART_rx_status -Wl,--undefined=UART_status
        -Wl,--undefined=seg7Disp1000)
    if(target STREQUAL "Sudora")
        # Whole-program optimisation, one partition (so that the stack bound's call graph is one
        # file beside the image, Sudora.elf.ltrans0.ltrans.ci), every name read from outside kept.
        include(${CMAKE_CURRENT_SOURCE_DIR}/named_symbols.cmake)
        if(SUDORA_SELFTEST)
            list(APPEND SUDORA_NAMED_SYMBOLS ${SUDORA_SELFTEST_NAMED_SYMBOLS})
        endif()
        list(TRANSFORM SUDORA_NAMED_SYMBOLS PREPEND "-Wl,--undefined=" OUTPUT_VARIABLE keep)
        target_compile_options(${target} PRIVATE -flto)
        target_link_options(${target} PRIVATE -flto -flto-partition=one ${SUDORA_FW_CXX_FLAGS} ${keep})
    endif()
    if(SUDORA_SELFTEST OR target STREQUAL "Sudora_selftest")
        target_compile_definitions(${target} PRIVATE SUDORA_SELFTEST=1)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${SUDORA_SELFTEST_LINKER_SCRIPT})
    endif()
endfunction()

function(sudora_selftest_test_image)
    set(sources ${SUDORA_IMAGE_SOURCES})
    if(NOT SUDORA_SELFTEST)
        list(APPEND sources ${SUDORA_SELFTEST_SOURCES})
    endif()
    string(REPLACE "@IMAGE@" "Sudora_selftest" post_link "${SUDORA_SELFTEST_POST_LINK}")
    sudora_firmware_image(NAME Sudora_selftest LINKER_SCRIPT ${SUDORA_SELFTEST_LINKER_SCRIPT}
        SOURCES ${sources} POST_LINK ${post_link})
    sudora_controller_image_settings(Sudora_selftest)
endfunction()
