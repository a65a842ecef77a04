# The build settings as a user meets them on the configure line: a good value reaches the
# generated header; a bad one stops the configure step naming the setting, never showing the
# value, and is not kept, so the next configure works; the host side takes the firmware side's
# header and refuses settings of its own.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -P settings_cache_test.cmake
cmake_minimum_required(VERSION 3.25)

set(project "${SOURCE}/tests/settings_project")
file(REMOVE_RECURSE "${WORK}")
set(failures "")

# Configures build dir `dir` with the given -D arguments; sets `ok` and `out` (stdout and stderr,
# blanks and line ends as single spaces).
function(configure dir)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${WORK}/${dir} ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
    if(rc EQUAL 0)
        set(ok TRUE PARENT_SCOPE)
    else()
        set(ok FALSE PARENT_SCOPE)
    endif()
    string(REGEX REPLACE "[ \n]+" " " o "${o}${e}")  # CMake wraps long messages
    set(out "${o}" PARENT_SCOPE)
endfunction()

# Records `what` as a failure unless the condition (the remaining arguments) holds.
function(expect what)
    if(NOT (${ARGN}))
        set(failures "${failures}\n  ${what}" PARENT_SCOPE)
    endif()
endfunction()

function(header_of dir out_var)
    file(READ "${WORK}/${dir}/generated/sudora_settings.h" h)
    set(${out_var} "${h}" PARENT_SCOPE)
endfunction()

set(good_key "GOODKEY000000001")
set(bad_key "SECRETKEY12345&7")

# A good key reaches the header.
configure(fw -DSUDORA_WRITE_KEY=${good_key} -DSUDORA_SMS_RECIPIENT=+4915112345678)
expect("a good key configures" ok)
header_of(fw h)
string(FIND "${h}" "\"${good_key}\"" at)
expect("the good key is in the header" at GREATER -1)
string(FIND "${out}" "${good_key}" at)
expect("the configure output does not show the key" at EQUAL -1)

# A bad key stops the configure step with the setting's name and without its value ...
configure(fw -DSUDORA_WRITE_KEY=${bad_key})
set(bad_ok ${ok})
expect("a bad key stops the configure step" NOT bad_ok)
string(FIND "${out}" "SUDORA_WRITE_KEY must be 16 characters" at)
expect("the message names the setting" at GREATER -1)
string(FIND "${out}" "${bad_key}" at)
expect("the message does not show the bad value" at EQUAL -1)
# ... and is not kept: the next configure works and the header keeps the accepted key.
configure(fw)
expect("the configure after a refused value works" ok)
header_of(fw h)
string(FIND "${h}" "\"${good_key}\"" at)
expect("the header keeps the accepted key" at GREATER -1)
string(FIND "${h}" "+4915112345678" at)
expect("the other settings stay as they were" at GREATER -1)

# A bad value in a fresh build falls back to the default.
configure(fresh -DSUDORA_SMS_RECIPIENT=+1555\"0100)
set(fresh_ok ${ok})
expect("a bad recipient stops a fresh configure" NOT fresh_ok)
configure(fresh)
expect("the fresh configure after it works" ok)
header_of(fresh h)
string(FIND "${h}" "\"+15550100001\"" at)
expect("the recipient is back at its default" at GREATER -1)

# The host side compiles against the firmware side's header ...
configure(host -DSUDORA_SETTINGS_SIDE=host -DSUDORA_FIRMWARE_DIR=${WORK}/fw)
expect("the host side configures against a configured firmware side" ok)
# ... and refuses a setting of its own, naming the firmware preset, keeping nothing.
configure(host -DSUDORA_WRITE_KEY=${good_key})
set(host_ok ${ok})
expect("a key given to the host side is refused" NOT host_ok)
string(FIND "${out}" "cmake --preset firmware -DSUDORA_WRITE_KEY=..." at)
expect("the refusal says where the setting belongs" at GREATER -1)
string(FIND "${out}" "${good_key}" at)
expect("the refusal does not show the key" at EQUAL -1)
configure(host)
expect("the host side configures again after the refusal" ok)
# Without a configured firmware side it says what to run.
configure(lonely_host -DSUDORA_SETTINGS_SIDE=host -DSUDORA_FIRMWARE_DIR=${WORK}/nowhere)
set(lonely_ok ${ok})
expect("the host side without a firmware side stops" NOT lonely_ok)
string(FIND "${out}" "run cmake --preset firmware" at)
expect("and says to configure the firmware side first" at GREATER -1)

file(REMOVE_RECURSE "${WORK}")
if(failures)
    message(FATAL_ERROR "settings cache test failed:${failures}")
endif()
