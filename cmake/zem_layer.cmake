# One static library per stage folder of src/zem (a layer), made of every .cpp
# in the folder and its sub-folders, linking the layers below it PUBLIC.
# zem_layer(<target> DEPS <targets...>), called from the folder's CMakeLists.
#
# A layer sees the headers of its own folder and of the layers it links, and
# no others: each folder gets an include root of its own in the build tree,
# include/<folder>/zem/<folder> -> src/zem/<folder> (a symbolic link), and
# src itself is nobody's include folder. An include of a later layer's
# header ("zem/<later folder>/...") is then not found and the unit fails to
# build; tests/CMakeLists.txt checks this for every layer.
function(zem_layer target)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  set(link ${root}/zem/${folder})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} linked)
  else()
    set(linked "")
  endif()
  if(NOT linked STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    file(MAKE_DIRECTORY ${root}/zem)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One test program per folder under tests/, made of every .cpp in it.
# zem_tests(<name> DEPS <targets...>)
function(zem_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # test_environment.cpp: every test program keeps its caches in the test area.
  add_executable(${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/test_environment.cpp)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZEM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ZEM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZEM_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
