# qv_library(NAME <target> [QT] [DEPS [PUBLIC <targets...>] [PRIVATE <targets...>]]
#            [TEST_DEPS <targets...>] [SOURCES <files...>] [TESTS <files...>])
#
# Builds the library <target> from every *.cpp in the calling folder (not its tests/), and, when
# tests/*.cpp exist, the test program <target>_tests run by CTest. Libraries marked QT get the
# strict Qt defines and AUTOMOC. The test programs link the test-support library (testsupport/);
# how CTest labels and runs their tests is set in QuorvelTests.cmake.
#
# DEPS are linked PRIVATE unless listed after PUBLIC: a dependency is public only when a header of
# this library includes one of its headers. TEST_DEPS are what the tests include beyond the
# library and its public dependencies.
include(${CMAKE_CURRENT_LIST_DIR}/QuorvelTests.cmake)

# qv_include_folder(<target>)
#
# Makes the calling folder includable as "<folder>/<header>.h" (folder relative to the source
# root, e.g. "settings" or "programs/guard") by <target> and by whatever links it, and by nothing
# else: the public include folder of <target> is build/include/<target>/, which holds only a link
# to the calling folder. A file that includes a folder of a library its target does not link (or
# reaches only through another library's private link) does not compile.
function(qv_include_folder target)
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(_parent ${_root}/${_folder} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(REMOVE ${_root}/${_folder})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_root}/${_folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

function(qv_library)
  cmake_parse_arguments(QL "QT;NO_TESTS" "NAME" "DEPS;TEST_DEPS;SOURCES;TESTS" ${ARGN})
  if(QL_SOURCES)
    set(_src ${QL_SOURCES})
    set(_hdr "")
  else()
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    file(GLOB _hdr CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  add_library(${QL_NAME} STATIC ${_src} ${_hdr})
  # Other folders include "audio/engine.h", never a bare name; the folder's own files may.
  qv_include_folder(${QL_NAME})
  target_include_directories(${QL_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(QL_DEPS)
    list(GET QL_DEPS 0 _first)
    if(NOT _first MATCHES "^(PUBLIC|PRIVATE)$")
      list(PREPEND QL_DEPS PRIVATE)
    endif()
  endif()
  target_link_libraries(${QL_NAME} ${QL_DEPS} PUBLIC Threads::Threads)
  if(QL_QT)
    set_target_properties(${QL_NAME} PROPERTIES AUTOMOC ON)
    target_compile_definitions(${QL_NAME} PUBLIC QT_NO_CAST_FROM_ASCII QT_NO_KEYWORDS
      QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_USE_QSTRINGBUILDER)
  endif()
  if(QL_TESTS)
    set(_tests ${QL_TESTS})
  elseif(QL_NO_TESTS)
    set(_tests "")
  else()
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(_tests)
    add_executable(${QL_NAME}_tests ${_tests})
    # A library's tests may use its internal headers.
    target_include_directories(${QL_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${QL_NAME}_tests PRIVATE ${QL_NAME} ${QL_TEST_DEPS} qv_testsupport GTest::gtest GTest::gmock)
    if(QL_QT)
      set_target_properties(${QL_NAME}_tests PROPERTIES AUTOMOC ON)
    endif()
    target_compile_definitions(${QL_NAME}_tests PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    qv_add_tests(${QL_NAME}_tests)
  endif()
endfunction()
