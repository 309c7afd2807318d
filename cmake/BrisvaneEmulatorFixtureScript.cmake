# The start and the stop of a fixture of brisvane_add_emulator_fixture, run by
# its setup and cleanup tests: cmake -DACTION=start|stop -DLAUNCH_FILE=... -P
#
# start: launches the emulator in the background, its output in the fixture's
#        folder, and returns once it has written its URL (or fails with its
#        output when it exits first or takes over 30 s).
# stop:  asks it over HTTP for a clean stop (PUT /_emulator/shutdown, which
#        saves its state) and waits until it has exited.
cmake_minimum_required(VERSION 3.25)
include(${LAUNCH_FILE})

set(pid_file ${FIXTURE_DIR}/pid)
set(log_file ${FIXTURE_DIR}/emulator.log)
set(wait_seconds 30)

function(fail message)
  if(EXISTS ${log_file})
    file(READ ${log_file} output)
    string(APPEND message "\nThe emulator's output:\n${output}")
  endif()
  message(FATAL_ERROR "${message}")
endfunction()

function(process_alive out pid)
  if(CMAKE_HOST_WIN32)
    execute_process(COMMAND tasklist /FI "PID eq ${pid}" /NH OUTPUT_VARIABLE listing ERROR_QUIET)
    string(FIND "${listing}" " ${pid} " at)
    if(at EQUAL -1)
      set(${out} FALSE PARENT_SCOPE)
    else()
      set(${out} TRUE PARENT_SCOPE)
    endif()
  else()
    execute_process(COMMAND kill -0 ${pid} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    set(alive FALSE)
    if(result EQUAL 0)
      set(alive TRUE)
      # An exited process that nobody has reaped yet (its parent, the shell,
      # is gone) still answers kill -0; Linux shows it as a zombie. It may
      # also be reaped between the two looks, so a stat file that cannot be
      # read means it is gone, not a failure of this script.
      if(EXISTS /proc/${pid})
        execute_process(COMMAND cat /proc/${pid}/stat OUTPUT_VARIABLE stat RESULT_VARIABLE read ERROR_QUIET)
        if(NOT read EQUAL 0 OR stat MATCHES "\\) Z ")
          set(alive FALSE)
        endif()
      endif()
    endif()
    set(${out} ${alive} PARENT_SCOPE)
  endif()
endfunction()

function(pause)
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
endfunction()

if(ACTION STREQUAL "start")
  file(REMOVE ${URL_FILE} ${pid_file} ${log_file})
  file(MAKE_DIRECTORY ${FIXTURE_DIR})
  if(CMAKE_HOST_WIN32)
    # Started through the shell, the emulator holds none of CTest's handles,
    # so CTest does not wait for it as for a part of this test.
    set(quoted "")
    foreach(argument IN LISTS EMULATOR_ARGS)
      string(REPLACE "'" "''" argument "${argument}")
      list(APPEND quoted "'\"${argument}\"'")
    endforeach()
    list(JOIN quoted "," argument_list)
    execute_process(
      COMMAND powershell -NoProfile -NonInteractive -Command
        "(Start-Process -FilePath '${EMULATOR}' -ArgumentList ${argument_list} -WindowStyle Hidden -PassThru).Id"
      OUTPUT_VARIABLE pid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("the emulator could not be started")
    endif()
    file(WRITE ${pid_file} "${pid}")
  else()
    # The shell puts the emulator in the background with its output in a
    # file, so that nothing holds this test's output open once it ends.
    execute_process(
      COMMAND sh -c [=[log="$1"; pid_file="$2"; shift 2; "$@" > "$log" 2>&1 < /dev/null & echo $! > "$pid_file"]=]
        brisvane-emulator-fixture ${log_file} ${pid_file} ${LAUNCHER} ${EMULATOR} ${EMULATOR_ARGS}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("the emulator could not be started")
    endif()
  endif()
  file(READ ${pid_file} pid)
  string(STRIP "${pid}" pid)

  string(TIMESTAMP started "%s")
  while(NOT EXISTS ${URL_FILE})
    process_alive(alive ${pid})
    if(NOT alive)
      fail("the emulator exited before it was listening")
    endif()
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${started}")
    if(waited GREATER wait_seconds)
      fail("the emulator was not listening after ${wait_seconds} s")
    endif()
    pause()
  endwhile()
  file(READ ${URL_FILE} url)
  string(STRIP "${url}" url)
  message(STATUS "the emulator listens on ${url} (process ${pid})")
elseif(ACTION STREQUAL "stop")
  if(NOT EXISTS ${URL_FILE} OR NOT EXISTS ${pid_file})
    fail("the emulator was not started")
  endif()
  file(READ ${URL_FILE} url)
  string(STRIP "${url}" url)
  file(READ ${pid_file} pid)
  string(STRIP "${pid}" pid)

  # The request goes straight to the loopback address, whatever proxy the
  # environment names.
  foreach(variable http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY)
    unset(ENV{${variable}})
  endforeach()
  set(headers "")
  if(TOKEN_FILE)
    file(STRINGS ${TOKEN_FILE} token LIMIT_COUNT 1)
    set(headers HTTPHEADER "Authorization: Bearer ${token}")
  endif()
  set(empty ${FIXTURE_DIR}/empty-body)
  file(WRITE ${empty} "")
  # CMake uploads with PUT, the method the emulator's stop takes.
  file(UPLOAD ${empty} ${url}/_emulator/shutdown ${headers} TIMEOUT 10 STATUS status)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    process_alive(alive ${pid})
    if(NOT alive)
      fail("the emulator had already exited")
    endif()
    list(GET status 1 reason)
    fail("the emulator at ${url} could not be asked to stop: ${reason}")
  endif()

  string(TIMESTAMP started "%s")
  process_alive(alive ${pid})
  while(alive)
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${started}")
    if(waited GREATER wait_seconds)
      fail("the emulator (process ${pid}) had not stopped ${wait_seconds} s after it was asked to")
    endif()
    pause()
    process_alive(alive ${pid})
  endwhile()
  message(STATUS "the emulator at ${url} stopped")
else()
  message(FATAL_ERROR "ACTION must be start or stop, not '${ACTION}'")
endif()
