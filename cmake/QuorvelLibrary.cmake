# qv_library(NAME <target> [QT] [DEPS <targets...>])
#
# Builds the library <target> from every *.cpp in the calling folder (not its tests/), and, when
# tests/*.cpp exist, the test program <target>_tests run by CTest. Libraries marked QT get the
# strict Qt defines and AUTOMOC.
function(qv_library)
  cmake_parse_arguments(QL "QT" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB _hdr CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${QL_NAME} STATIC ${_src} ${_hdr})
  target_include_directories(${QL_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${QL_NAME} PUBLIC ${QL_DEPS} Threads::Threads)
  if(QL_QT)
    set_target_properties(${QL_NAME} PROPERTIES AUTOMOC ON)
    target_compile_definitions(${QL_NAME} PUBLIC QT_NO_CAST_FROM_ASCII QT_NO_KEYWORDS
      QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_USE_QSTRINGBUILDER)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    add_executable(${QL_NAME}_tests ${_tests})
    target_include_directories(${QL_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${QL_NAME}_tests PRIVATE ${QL_NAME} ${QL_TEST_DEPS} GTest::gtest GTest::gmock)
    if(QL_QT)
      set_target_properties(${QL_NAME}_tests PROPERTIES AUTOMOC ON)
    endif()
    target_compile_definitions(${QL_NAME}_tests PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${QL_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
