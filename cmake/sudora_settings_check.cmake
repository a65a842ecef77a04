# Checks the four build settings of the controller. Included by sudora_settings.cmake, and
# runnable alone for the tests: cmake -DSUDORA_...=... -P cmake/sudora_settings_check.cmake
#
# A value that would break the generated C string, the AT command lines or the controller's
# 200-byte command buffer is refused with a clear message. No message shows a value: the write
# key is a secret.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_minimum_required(VERSION 3.25)  # the policies of the project, when run alone
endif()

# Sets <out_name> to the first setting whose value is bad and <out_message> to what it must be;
# both empty when all four are good.
function(sudora_settings_first_problem out_name out_message)
    set(checks
        "SUDORA_SMS_RECIPIENT|^\\+?[0-9]+$|20|1 to 20 digits with an optional leading +"
        "SUDORA_UPDATE_HOST|^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$|150|a host name of letters, digits, '.' and '-', at most 150 characters, without a scheme"
        "SUDORA_WRITE_KEY|^[0-9A-Z]+$|16|16 characters of 0-9 and A-Z"
        "SUDORA_APN|^[A-Za-z0-9._-]+$|63|1 to 63 letters, digits, '.', '_' or '-'")
    foreach(check IN LISTS checks)
        string(REPLACE "|" ";" parts "${check}")
        list(GET parts 0 name)
        list(GET parts 1 pattern)
        list(GET parts 2 max_length)
        list(GET parts 3 what)
        string(LENGTH "${${name}}" length)
        set(bad FALSE)
        if(NOT "${${name}}" MATCHES "${pattern}" OR length GREATER max_length)
            set(bad TRUE)
        elseif(name STREQUAL "SUDORA_WRITE_KEY" AND NOT length EQUAL 16)
            set(bad TRUE)
        endif()
        if(bad)
            set(${out_name} "${name}" PARENT_SCOPE)
            set(${out_message} "${name} must be ${what}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out_name} "" PARENT_SCOPE)
    set(${out_message} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    sudora_settings_first_problem(_bad_setting _bad_message)
    if(_bad_setting)
        message(FATAL_ERROR "${_bad_message}")
    endif()
endif()
