# Cases of the build-settings check, run as tests (see tests/CMakeLists.txt): each sets the four
# settings, runs cmake/sudora_settings_check.cmake in script mode and expects it to pass or to
# stop naming the bad setting, without ever showing the key's value.
set(_good_recipient "+15550100001")
set(_good_host "api.thingspeak.com")
set(_good_key "VBOARDTESTKEY000")
set(_good_apn "internet")

# name | setting to change (or -) | value | expected: "ok" or the setting named in the error
set(SUDORA_SETTINGS_CASES
    "defaults|-|-|ok"
    "recipient_without_plus|SUDORA_SMS_RECIPIENT|15550100001|ok"
    "recipient_with_quote|SUDORA_SMS_RECIPIENT|+1555\"0100|SUDORA_SMS_RECIPIENT"
    "recipient_too_long|SUDORA_SMS_RECIPIENT|+123456789012345678901|SUDORA_SMS_RECIPIENT"
    "recipient_empty|SUDORA_SMS_RECIPIENT||SUDORA_SMS_RECIPIENT"
    "host_with_scheme|SUDORA_UPDATE_HOST|http://api.thingspeak.com|SUDORA_UPDATE_HOST"
    "host_with_path|SUDORA_UPDATE_HOST|api.thingspeak.com/update|SUDORA_UPDATE_HOST"
    "key_lower_case|SUDORA_WRITE_KEY|vboardtestkey000|SUDORA_WRITE_KEY"
    "key_15_chars|SUDORA_WRITE_KEY|SECRETKEY123456|SUDORA_WRITE_KEY"
    "key_17_chars|SUDORA_WRITE_KEY|SECRETKEY12345678|SUDORA_WRITE_KEY"
    "key_with_symbol|SUDORA_WRITE_KEY|SECRETKEY12345&7|SUDORA_WRITE_KEY"
    "apn_with_space|SUDORA_APN|my apn|SUDORA_APN"
    "apn_dotted|SUDORA_APN|web.provider.example|ok")
