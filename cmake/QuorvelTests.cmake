# How CTest runs the test programs: labels, shared processes and locks.
#
# Every test case of a test program is one CTest test (gtest_discover_tests), labelled `unit` and
# with the program's name (`ctest -L qv_audio_tests`), unless a qv_test_group() line below names it:
#
#   qv_test_group(<program> <label> [SERVER] [SHARED <name>] TESTS <pattern>...)
#
#   <label>   service: starts a sound server or an encoder program;
#             e2e: runs the quorvel program (recording end to end, start-up and shutdown).
#   SERVER    the tests start a private PulseAudio, PipeWire or JACK daemon: they take the CTest resource
#             lock `sound_server` (as every e2e test does), so even `ctest -j2` runs them one at a
#             time; other service tests may run beside one of them.
#   SHARED    the suites start one daemon for all their cases (SetUpTestSuite): they run as the one
#             CTest test <program>:<name>, in one process, instead of one process per case.
#   TESTS     GoogleTest filter patterns ('*' any text, '?' one character) on the test's full name,
#             Prefix/Suite.Case/Param; name whole suites ("Suite.*", "*/Suite.*").
#
# Labels let scripts/test.sh run `ctest -L unit -j2` and then the rest with the locks above
# (`ctest -LE unit`); scripts/sanitize.sh picks programs by their label. A new test is a unit test
# until its suite is listed here.

function(qv_test_group program label)
  cmake_parse_arguments(G "SERVER" "SHARED" "TESTS" ${ARGN})
  if(NOT G_TESTS)
    message(FATAL_ERROR "qv_test_group(${program} ${label}): no TESTS")
  endif()
  string(JOIN ":" patterns ${G_TESTS})
  set_property(GLOBAL APPEND PROPERTY QV_TEST_GROUPS_${program} "${label}|${G_SERVER}|${G_SHARED}|${patterns}")
endfunction()

# Audio engine: capture from private servers (shared per suite), encoder processes.
qv_test_group(qv_audio_tests service SERVER SHARED pulse
  TESTS "CapturePulse.*" "*/CapturePulsePattern.*" "*/CapturePulseStamps.*")
qv_test_group(qv_audio_tests service SERVER SHARED jack TESTS "CaptureJack.*" "*/CaptureJackPorts.*")
qv_test_group(qv_audio_tests service SERVER SHARED alsa TESTS "CaptureAlsa.*")
qv_test_group(qv_audio_tests service TESTS "Encoder.*" "*/EncoderDeath.*" "*/EncoderCut.*")
# Recording input: PulseAudio (shared), ALSA through the pulse plugin, JACK.
qv_test_group(qv_input_tests service SERVER SHARED capture
  TESTS "InputCapture.*" "*/InputCaptureFailure.*" "InputCaptureJack.*" "*/InputCaptureJackChannels.*")
# Recorder: the stall watchdog against real servers; recordings through the flac encoder.
qv_test_group(qv_recording_tests service SERVER SHARED monitor_pulse TESTS "InputMonitorPulse.*")
qv_test_group(qv_recording_tests service SERVER TESTS "InputMonitorJack.*")
qv_test_group(qv_recording_tests service TESTS "RecorderTest.*" "*/RecorderSplits.*" "*/RecorderInitFailure.*"
  "*/UnfinishedRecording.*")
# The Internet stream source: icecast2 fed by ffmpeg and a local HTTP server, recorded through flac.
qv_test_group(qv_recording_tests service TESTS "StreamSource.*" "*/StreamSourceRate.*")
# Encoder command lines checked against the installed encoders; the joins between consecutive files.
qv_test_group(qv_settings_tests service
  TESTS "*/FormatsEncodersEach.*" "*/FormatsLameRate.*" "*/FormatJoins.*"
        "FormatsPrograms.AacFallbackWithInstalledFfmpeg" "FormatsPrograms.FallbackKeepsLowComplexityProfileAndOtherOptions")
# Stream connection: a local HTTP server, a TLS server (openssl), icecast2 fed by ffmpeg.
# Recording files played on an output device of a private PulseAudio daemon.
qv_test_group(qv_stream_tests service SERVER SHARED player TESTS "FilePlayer.*")
qv_test_group(qv_stream_tests service TESTS "NetStream.*" "*/NetStreamFailure.*" "NetStreamTitleSync.*" "*/NetStreamTitles.*"
  "Icecast.*")
# The live stream's beginning in recordings made by flac, oggenc and opusenc (made once for all the
# cases), decoded by ffmpeg.
qv_test_group(qv_web_tests service SHARED live_files TESTS "LiveFiles.*" "LiveServer.*")
# Notification mail: an SMTP server (aiosmtpd) and an HTTPS server, both in Python, openssl.
qv_test_group(qv_alerts_tests service TESTS "SmtpMail.*" "*/SmtpPortChoice.*" "ServiceMail.*")
# The program itself (recording also on a private PipeWire with pipewire-pulse).
qv_test_group(qv_ui_tests e2e SERVER TESTS "RecordingEndToEnd.*" "RecordingEndToEndPipeWire.*" "AlertsEndToEnd.*"
  "WindowsEndToEnd.*" "Headless.*" "*/HeadlessStatus.*" "TrayProgram.*" "WebEndToEnd.*" "*/WebLiveEndToEnd.*")
# The source wizard against private PulseAudio and JACK servers; the e-mail window's test mail.
qv_test_group(qv_ui_tests service SERVER SHARED wizard_pulse
  TESTS "SourceWizardPulse.*" "*/SourceWizardPulseShow.*" "*/SourceWizardPulseRate.*" "*/SourceWizardPulseLang.*")
qv_test_group(qv_ui_tests service SERVER TESTS "SourceWizardJack.*")
# The archive window's player on a private PulseAudio daemon.
qv_test_group(qv_ui_tests service SERVER SHARED archive_player TESTS "ArchiveWindowPlayer.*")
qv_test_group(qv_ui_tests service SERVER SHARED prelisten TESTS "PrelistenWindow.*")
qv_test_group(qv_ui_tests service TESTS "EmailSettingsSmtp.*" "EmailSettingsService.*")
# The export window exports recordings it makes through the flac and lame encoders.
qv_test_group(qv_ui_tests service TESTS "ExportWindow.ExportsExactlyTheRangeAndTellsTheGap" "ExportWindow.CancelLeavesNoFile"
  "*/ExportWindowLang.*")
qv_test_group(qv_ui_tests e2e TESTS "*/Program.*" "DamagedSettings.*" "DesktopService.*" "StreamEndToEnd.*")
# The export of a range through the program (`quorvel --export`) on an installation of its own.
qv_test_group(qv_export_tests e2e TESTS "*/ExportProgram.*" "ExportProgramMemory.*")
# Export tests make their recordings and lossy exports through the encoders of the format table.
qv_test_group(qv_export_tests service
  TESTS "*/ExportExact.*" "*/ExportGaps.*" "*/ExportRefuses.*" "ExportFormatChange.*" "*/LossyExport.*"
  "ExportGapCauses.*" "ExportCancel.*")
# The logger with its guard: hangs, kills and fatal signals, restarts, and the guard's end at close;
# recording across a restart plays into a private PulseAudio server.
qv_test_group(qv_ui_tests e2e TESTS "GuardEndToEnd.*" "*/GuardAbsent.*" "*/GuardRestartsLogger.*")
qv_test_group(qv_ui_tests e2e SERVER TESTS "*/GuardRecording.*")

# The web server over HTTPS with a certificate the test makes with openssl.
qv_test_group(qv_web_tests service TESTS "WebTls.*")

# The pages in headless Chromium through Selenium (web/tests/web_browser_test.py): web_browser_logger
# against the real program (`quorvel --headless` over a private sound server, through a split of
# its files: about a minute), web_browser against the demo server <server> for what only its
# made-up recordings show. Debian's python3-selenium, so the system's Python. Both skip (77)
# without Chromium, ChromeDriver or Selenium unless QV_REQUIRE_SERVICES=1, and take no resource
# lock: they run beside the other tests. QV_SCREENSHOT_DIR set: web_browser also saves screenshots.
function(qv_add_web_browser_test server)
  add_test(NAME web_browser COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/web/tests/web_browser_test.py
    demo $<TARGET_FILE:${server}>)
  add_test(NAME web_browser_logger COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/web/tests/web_browser_test.py
    logger $<TARGET_FILE_DIR:quorvel>)
  set_tests_properties(web_browser web_browser_logger PROPERTIES LABELS "service;qv_web_tests" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endfunction()

# The example reverse proxy docs/web/nginx-quorvel.conf in a private nginx in front of the real
# program (web/tests/web_proxy_test.py). Skips (77) without nginx unless QV_REQUIRE_SERVICES=1.
function(qv_add_web_proxy_test)
  add_test(NAME web_proxy COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/web/tests/web_proxy_test.py
    $<TARGET_FILE_DIR:quorvel> ${CMAKE_SOURCE_DIR}/docs/web/nginx-quorvel.conf)
  set_tests_properties(web_proxy PROPERTIES LABELS "service;qv_web_tests" TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

# A GoogleTest pattern as an anchored CMake regular expression.
function(_qv_gtest_pattern_regex pattern out)
  string(REGEX REPLACE "([][.+()^$|\\\\{}])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

# Registers the tests of <program> with CTest as described above.
function(qv_add_tests program)
  get_property(groups GLOBAL PROPERTY QV_TEST_GROUPS_${program})
  set(shared_patterns "")
  set(script "# Labels and locks of the tests of ${program} (generated from cmake/QuorvelTests.cmake).\n")
  string(APPEND script "foreach(t IN LISTS ${program}_TESTS)\n")
  string(APPEND script "  set(labels \"unit;${program}\")\n  set(lock \"\")\n")
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" fields "${group}")
    list(POP_FRONT fields label server shared patterns)
    string(REPLACE ":" ";" fields "${patterns}")
    set(lock "")
    # The program end to end is timed by the clock as much as the sound-server tests are: it never
    # shares the machine with one of them either.
    if(server OR label STREQUAL "e2e")
      set(lock RESOURCE_LOCK sound_server)
    endif()
    string(JOIN " " lock_text ${lock})
    if(shared)
      string(JOIN ":" filter ${fields})
      list(APPEND shared_patterns ${fields})
      add_test(NAME ${program}:${shared} COMMAND ${program} --gtest_filter=${filter})
      set_tests_properties(${program}:${shared} PROPERTIES TIMEOUT 600 LABELS "${label};${program}" ${lock})
    else()
      set(res "")
      foreach(p IN LISTS fields)
        _qv_gtest_pattern_regex("${p}" re)
        list(APPEND res "${re}")
      endforeach()
      string(JOIN "|" re ${res})
      string(APPEND script "  if(t MATCHES [=[${re}]=])\n"
        "    set(labels \"${label};${program}\")\n    set(lock ${lock_text})\n  endif()\n")
    endif()
  endforeach()
  # LABELS adds to what a test has, so each test gets its labels once.
  string(APPEND script "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${labels}\" \${lock})\nendforeach()\n")

  set(filter "")
  if(shared_patterns)
    string(JOIN ":" filter ${shared_patterns})
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES TIMEOUT 600)
  # Included by CTest after the discovered tests (it appends to the same list), so the names exist.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake)
  file(WRITE ${labels_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# The run command and its demo (scripts/run.sh, scripts/demo.py), called once the programs exist.
# run_targets: the targets the run command builds link no test program. demo_end_to_end: the demo
# records the played tones into a minute's MP3 with its index entry and stops all it started on
# SIGINT (a private PulseAudio daemon; about two minutes). include_boundaries: a library's files
# find the headers of the libraries it depends on and not those of the others.
function(qv_add_script_tests)
  add_test(NAME include_boundaries COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/tests/include_boundaries_test.py
    ${CMAKE_BINARY_DIR})
  set_tests_properties(include_boundaries PROPERTIES LABELS "unit;scripts" TIMEOUT 120)
  add_test(NAME run_targets COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/tests/run_targets_test.py ${CMAKE_BINARY_DIR})
  set_tests_properties(run_targets PROPERTIES LABELS "unit;scripts" TIMEOUT 120)
  add_test(NAME demo_end_to_end COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/tests/demo_test.py ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(demo_end_to_end PROPERTIES LABELS "e2e;scripts" TIMEOUT 400 SKIP_RETURN_CODE 77
    RESOURCE_LOCK sound_server)
endfunction()
