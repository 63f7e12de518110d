# Checks that one layer's include folders hold the pipeline's order (run by
# ctest, see tests/CMakeLists.txt): with the include folders INCLUDES of layer
# LAYER, a header of every folder up to and including LAYER in LAYERS is found,
# and a header of every later folder is not. Only the preprocessor runs.
# The compiler's own include folders (IMPLICIT) are left out of INCLUDES, as
# the build leaves them out of its command lines.
# cmake -DLAYER=<folder> -DLAYERS=<folders> -DINCLUDES=<dirs> -DIMPLICIT=<dirs>
#       -DCXX=<compiler> -DSOURCES=<src/zem> -DWORK=<scratch folder> -P layer_check.cmake
cmake_policy(VERSION 3.25)
foreach(var LAYER LAYERS INCLUDES CXX SOURCES WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layer_check: ${var} not given")
  endif()
endforeach()
set(flags -std=c++20)
list(REMOVE_DUPLICATES INCLUDES)
foreach(dir ${INCLUDES})
  if(NOT dir IN_LIST IMPLICIT)
    list(APPEND flags -I${dir})
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})

# The first header (in sorted order) of a folder, as it is included.
function(some_header folder out)
  file(GLOB_RECURSE headers RELATIVE ${SOURCES} ${SOURCES}/${folder}/*.hpp)
  list(SORT headers)
  list(GET headers 0 first)
  set(${out} zem/${first} PARENT_SCOPE)
endfunction()

list(FIND LAYERS ${LAYER} own)
if(own LESS 0)
  message(FATAL_ERROR "layer_check: ${LAYER} is not one of ${LAYERS}")
endif()
set(below "")
set(failures "")
set(index 0)
foreach(folder ${LAYERS})
  some_header(${folder} header)
  if(index LESS_EQUAL own)
    string(APPEND below "#include \"${header}\"\n")
  else()
    # One file per later folder: the first missing include ends the run.
    set(probe ${WORK}/above_${folder}.cpp)
    file(WRITE ${probe} "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} ${flags} -E -o /dev/null ${probe}
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(FIND "${out}" "${header}" named)
    if(status EQUAL 0)
      string(APPEND failures "  ${LAYER} can include ${header}\n")
    elseif(named LESS 0 OR NOT out MATCHES "No such file|not found")
      string(APPEND failures "  ${LAYER} including ${header} failed otherwise:\n${out}\n")
    endif()
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(probe ${WORK}/below.cpp)
file(WRITE ${probe} "${below}")
execute_process(COMMAND ${CXX} ${flags} -E -o /dev/null ${probe}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  string(APPEND failures "  ${LAYER} cannot include its own headers and those before it:\n${out}\n")
endif()

if(failures)
  message(FATAL_ERROR "layer ${LAYER}:\n${failures}")
endif()
message(STATUS "layer ${LAYER}: its own headers and those of the ${own} layers before it are found, those of the others are not")
