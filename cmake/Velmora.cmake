# One static library per source folder; sources are every .cpp in the folder.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# One GoogleTest executable per tests/ folder; each test case becomes a CTest entry.
function(velmora_test_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_helper.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # Tests find the scripts, pages and peers of the tree they were built from.
  target_compile_definitions(${name} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  velmora_logon_checker_beside(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELMORA_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# A program that logs users on runs each PAM check through velmora-logon,
# which it finds beside itself: one built in another folder than the
# service gets a copy next to it.
function(velmora_logon_checker_beside target)
  get_target_property(folder ${target} BINARY_DIR)
  set(copy "${folder}/velmora-logon")
  add_custom_command(OUTPUT "${copy}" COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velmora-logon> "${copy}"
                     DEPENDS velmora-logon)
  add_custom_target(${target}-logon-checker DEPENDS "${copy}")
  add_dependencies(${target} ${target}-logon-checker)
endfunction()
