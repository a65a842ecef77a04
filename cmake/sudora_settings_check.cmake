# Checks the four build settings of the controller. Included by sudora_settings.cmake, and
# runnable alone for the tests: cmake -DSUDORA_...=... -P cmake/sudora_settings_check.cmake
#
# A value that would break the generated C string, the AT command lines or the controller's
# 200-byte command buffer stops the configure step with a clear message. No message shows a
# value: the write key is a secret.

function(_sudora_check_setting name pattern max_length what)
    string(LENGTH "${${name}}" length)
    if(NOT "${${name}}" MATCHES "${pattern}" OR length GREATER max_length)
        message(FATAL_ERROR "${name} must be ${what}")
    endif()
endfunction()

_sudora_check_setting(SUDORA_SMS_RECIPIENT "^\\+?[0-9]+$" 20 "1 to 20 digits with an optional leading +")
_sudora_check_setting(SUDORA_UPDATE_HOST "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$" 150
                      "a host name of letters, digits, '.' and '-', at most 150 characters, without a scheme")
_sudora_check_setting(SUDORA_WRITE_KEY "^[0-9A-Z]+$" 16 "16 characters of 0-9 and A-Z")
string(LENGTH "${SUDORA_WRITE_KEY}" _sudora_key_length)
if(NOT _sudora_key_length EQUAL 16)
    message(FATAL_ERROR "SUDORA_WRITE_KEY must be 16 characters of 0-9 and A-Z")
endif()
_sudora_check_setting(SUDORA_APN "^[A-Za-z0-9._-]+$" 63 "1 to 63 letters, digits, '.', '_' or '-'")
