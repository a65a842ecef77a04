# The host build's view of the controller's build settings. The host build compiles the
# controller's modules for the unit tests and runs the firmware images in the system tests; both
# must see the settings the images were built with. So it has no settings of its own: it
# compiles against the firmware build's generated header, and a change there recompiles what
# uses it. (The virtual board itself reads the update host and write key from the image it
# loads: vboard/board/image_account.hpp.)

set(_sudora_setting_names SUDORA_SMS_RECIPIENT SUDORA_UPDATE_HOST SUDORA_WRITE_KEY SUDORA_APN)
set(_given "")
foreach(_name IN LISTS _sudora_setting_names)
    if(DEFINED CACHE{${_name}})
        # Given with -D on this configure line, or left by an older tree that had its own copy.
        get_property(_type CACHE ${_name} PROPERTY TYPE)
        get_property(_help CACHE ${_name} PROPERTY HELPSTRING)
        if(_type STREQUAL "UNINITIALIZED" OR _help MATCHES "specified on the command line")
            list(APPEND _given ${_name})
        endif()
        unset(${_name} CACHE)
    endif()
endforeach()
if(_given)
    list(GET _given 0 _first)
    string(REPLACE ";" ", " _given "${_given}")
    message(FATAL_ERROR "${_given}: the controller's build settings belong to the firmware build, and the "
                        "host build takes them from there. Set them with cmake --preset firmware "
                        "-D${_first}=... (then make host), not on the host preset. Nothing was kept.")
endif()

set(SUDORA_SETTINGS_INCLUDE_DIR "${SUDORA_FIRMWARE_DIR}/generated")
if(NOT EXISTS "${SUDORA_SETTINGS_INCLUDE_DIR}/sudora_settings.h")
    message(FATAL_ERROR "The host build takes the controller's build settings from the firmware build, "
                        "which is not configured in ${SUDORA_FIRMWARE_DIR}: run cmake --preset firmware "
                        "first (make host does), or give its directory with -DSUDORA_FIRMWARE_DIR=...")
endif()
