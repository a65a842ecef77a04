# Build-time settings of the controller, kept in one place: the CMake cache of the firmware
# build. The defaults are placeholders that build and run in the virtual board; set real values
# with -D on the firmware preset's configure line (or ccmake build/firmware) for a real board.
# The host build has none of its own (sudora_settings_from_firmware.cmake) and the virtual board
# reads the host and key from the image it loads.
#
# A bad value stops the configure step with a message naming the setting, and is not kept: the
# cache goes back to the last value that was accepted (or the default), so the next configure
# works. The write key is a secret: it is checked here but never printed by the build.

set(_sudora_settings
    "SUDORA_SMS_RECIPIENT|+15550100001|Telephone number that receives the wash text messages (digits, optional leading +)"
    "SUDORA_UPDATE_HOST|api.thingspeak.com|Host name of the cloud channel update service, without a scheme"
    "SUDORA_WRITE_KEY|VBOARDTESTKEY000|Write key of the cloud channel: 16 characters, 0-9 and A-Z (never printed)"
    "SUDORA_APN|internet|Access point name of the GPRS bearer")
foreach(_setting IN LISTS _sudora_settings)
    string(REPLACE "|" ";" _parts "${_setting}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _default)
    list(GET _parts 2 _help)
    set(${_name} "${_default}" CACHE STRING "${_help}")
    set(_sudora_help_${_name} "${_help}")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/sudora_settings_check.cmake)
sudora_settings_first_problem(_bad_setting _bad_message)
if(_bad_setting)
    if(DEFINED CACHE{_SUDORA_ACCEPTED_${_bad_setting}})
        set(${_bad_setting} "${_SUDORA_ACCEPTED_${_bad_setting}}" CACHE STRING "${_sudora_help_${_bad_setting}}" FORCE)
        set(_kept "the value it had before")
    else()
        unset(${_bad_setting} CACHE)
        set(_kept "its default")
    endif()
    message(FATAL_ERROR "${_bad_message}. The value given was not kept: ${_bad_setting} is back at "
                        "${_kept}, so the next configure works as before.")
endif()
foreach(_setting IN LISTS _sudora_settings)
    string(REPLACE "|" ";" _parts "${_setting}")
    list(GET _parts 0 _name)
    set(_SUDORA_ACCEPTED_${_name} "${${_name}}" CACHE INTERNAL "The last accepted value of ${_name}")
endforeach()

# The generated header sudora_settings.h lives in this directory; put it on the include path of
# whatever compiles the controller's sources (firmware images, and the host build's unit tests
# through sudora_settings_from_firmware.cmake).
set(SUDORA_SETTINGS_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sudora_settings.h.in"
               "${SUDORA_SETTINGS_INCLUDE_DIR}/sudora_settings.h" @ONLY)
