# A package is a folder with include/, src/ and tests/. Sources and tests are
# globbed so that new modules need no edit here.
#
# vsr_package(NAME <target> LABEL <label> [SHARED] [DEPS <targets...>])
function(vsr_package)
  cmake_parse_arguments(P "SHARED" "NAME;LABEL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(P_SHARED)
    add_library(${P_NAME} SHARED ${sources})
  elseif(sources)
    add_library(${P_NAME} STATIC ${sources})
  else()
    add_library(${P_NAME} INTERFACE)
  endif()
  if(sources OR P_SHARED)
    target_include_directories(${P_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    target_include_directories(${P_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  vsr_package_tests(${P_NAME} ${P_LABEL})
endfunction()

# One test executable per file in tests/, so that one broken test file does not
# stop the others from building.
function(vsr_package_tests target label)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(test_source ${test_sources})
    get_filename_component(stem ${test_source} NAME_WE)
    set(test_target ${label}_${stem})
    add_executable(${test_target} ${test_source})
    target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Fixtures are found from the source tree, not from __FILE__, which compiler caches
    # may rewrite to a relative path.
    target_compile_definitions(${test_target} PRIVATE
                               VSR_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${test_target} PRIVATE ${target} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${test_target} PROPERTIES LABELS ${label}
                         DISCOVERY_TIMEOUT 120)
  endforeach()
endfunction()
