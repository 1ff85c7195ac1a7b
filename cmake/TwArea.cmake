# tw_area_library(NAME [PUBLIC deps...] [PRIVATE deps...] [EXCLUDE folders...]):
# one static library per area, made of every .cpp below the area's folder
# except those named main.cpp and those below the EXCLUDE sub-folders (areas of
# their own). New modules are picked up by adding their .hpp/.cpp pair; no list
# to edit. A dependency is PUBLIC only when a header of the area exposes it.
# Dependencies given before any keyword are PUBLIC.
function(tw_area_library name)
  cmake_parse_arguments(PARSE_ARGV 1 AREA "" "" "PUBLIC;PRIVATE;EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(folder ${AREA_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  set(public_deps ${AREA_UNPARSED_ARGUMENTS} ${AREA_PUBLIC})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${public_deps} PRIVATE ${AREA_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${public_deps} ${AREA_PRIVATE})
  endif()
endfunction()
