# One static library per source folder; every .cpp in the folder belongs to it,
# so adding a module means adding its files only.
#
# QT_FREE: the library is plain C++. It gets no Qt (no moc, no Qt include
# path through its dependencies), and its build stops when one of its files
# includes a Qt header or a session header outside session/core.
function(kx_library name)
  cmake_parse_arguments(KX "QT_FREE" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${KX_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${KX_DEPS})
  if(KX_QT_FREE)
    foreach(dep ${KX_DEPS})
      if(dep MATCHES "^Qt")
        message(FATAL_ERROR "${name} is Qt-free and cannot link ${dep}")
      endif()
    endforeach()
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.qt_free)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} "-DFILES=${srcs};${hdrs}" -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckQtFree.cmake
      DEPENDS ${srcs} ${hdrs} ${PROJECT_SOURCE_DIR}/cmake/CheckQtFree.cmake
      COMMENT "Checking that ${name} includes no Qt"
      VERBATIM)
    add_custom_target(${name}_qt_free DEPENDS ${stamp})
    add_dependencies(${name} ${name}_qt_free)
  endif()
endfunction()

# One test program per test folder (or list of folders), every .cpp in them
# included, and SOURCES besides.
#
# SHUFFLED: the program runs as one test, all its cases in one process in a
# random order (the output names the seed), so a case that passes only after
# another, or leaves something behind for the next, fails. Without it every
# case is a test of its own in a process of its own.
function(kx_tests name dirs)
  cmake_parse_arguments(KX "SHUFFLED" "" "DEPS;ENV;SOURCES" ${ARGN})
  set(srcs ${KX_SOURCES})
  foreach(dir ${dirs})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${KX_DEPS} kx_fixtures kx_test_main GTest::gtest)
  if(KX_SHUFFLED)
    add_test(NAME ${name} COMMAND ${name} --gtest_shuffle WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # A whole program outlasts single cases: started first, it runs beside them.
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST 1000 ENVIRONMENT "${KX_ENV}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${KX_ENV}")
endfunction()
