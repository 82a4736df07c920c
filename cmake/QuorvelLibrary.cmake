# qv_library(NAME <target> [QT] [DEPS <targets...>] [SOURCES <files...>] [TESTS <files...>])
#
# Builds the library <target> from every *.cpp in the calling folder (not its tests/), and, when
# tests/*.cpp exist, the test program <target>_tests run by CTest. Libraries marked QT get the
# strict Qt defines and AUTOMOC. The test programs link the test-support library (testsupport/);
# how CTest labels and runs their tests is set in QuorvelTests.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/QuorvelTests.cmake)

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
  # Only the source root is public: other folders include "audio/engine.h", never a bare name, so
  # a folder's internal headers (engine_internal.h …) stay its own.
  target_include_directories(${QL_NAME} PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${QL_NAME} PUBLIC ${QL_DEPS} Threads::Threads)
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
