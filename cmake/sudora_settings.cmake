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

include(${CMAKE_CURRENT_LIST_DIR}/sudora_settings_check.cmake)

# The generated header sudora_settings.h lives in this directory; put it on the include path of
# whatever compiles the controller's sources (firmware image or host library).
set(SUDORA_SETTINGS_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/sudora_settings.h.in"
               "${SUDORA_SETTINGS_INCLUDE_DIR}/sudora_settings.h" @ONLY)
