# Build-time settings of the controller. The defaults are placeholders that build and run in the
# virtual board; set real values with -D on the configure line (or ccmake) for a real board.
# The write key is a secret: it is checked here but never printed by the build.

set(SUDORA_SMS_RECIPIENT "+15550100001" CACHE STRING
    "Telephone number that receives the wash text messages (digits, optional leading +)")
set(SUDORA_UPDATE_HOST "api.thingspeak.com" CACHE STRING
    "Host name of the cloud channel update service, without a scheme")
set(SUDORA_WRITE_KEY "VBOARDTESTKEY000" CACHE STRING
    "Write key of the cloud channel: 16 characters, 0-9 and A-Z (never printed)")
set(SUDORA_APN "internet" CACHE STRING "Access point name of the GPRS bearer")

# A value that would break the generated C string, the AT command line or the 200-byte command
# buffer stops the configure step with a clear message (the key's value is not shown).
if(NOT SUDORA_SMS_RECIPIENT MATCHES "^\\+?[0-9]+$" OR SUDORA_SMS_RECIPIENT MATCHES "^.{21,}$")
    message(FATAL_ERROR "SUDORA_SMS_RECIPIENT must be 1 to 20 digits with an optional leading +")
endif()
if(NOT SUDORA_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+$" OR SUDORA_UPDATE_HOST MATCHES "^.{150,}$")
    message(FATAL_ERROR "SUDORA_UPDATE_HOST must be a host name (letters, digits, '.', '-'), "
                        "under 150 characters, without a scheme")
endif()
if(NOT SUDORA_WRITE_KEY MATCHES "^[0-9A-Z]+$")
    message(FATAL_ERROR "SUDORA_WRITE_KEY must be 16 characters of 0-9 and A-Z")
endif()
string(LENGTH "${SUDORA_WRITE_KEY}" _sudora_key_length)
if(NOT _sudora_key_length EQUAL 16)
    message(FATAL_ERROR "SUDORA_WRITE_KEY must be 16 characters of 0-9 and A-Z")
endif()
if(NOT SUDORA_APN MATCHES "^[A-Za-z0-9._-]+$" OR SUDORA_APN MATCHES "^.{64,}$")
    message(FATAL_ERROR "SUDORA_APN must be letters, digits, '.', '_' or '-', under 64 characters")
endif()

# The generated header sudora_settings.h lives in this directory; put it on the include path of
# whatever compiles the controller's sources (firmware image or host library).
set(SUDORA_SETTINGS_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sudora_settings.h.in"
               "${SUDORA_SETTINGS_INCLUDE_DIR}/sudora_settings.h" @ONLY)
