# qv_library(<name> [LINK <targets>...] [EXCLUDE <files>...]): a static library
# from every .cpp in the current folder but the EXCLUDE ones. Sources include each
# other from the repository root, e.g. #include "core/sotto-utils/file-utils.h".
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# qv_drop_unused_code(<program>): the linker leaves out the sections nothing in the
# program reaches (miniaudio's decoders in the helpers that only convert audio).
function(qv_drop_unused_code program)
  target_link_options(${program} PRIVATE "-Wl,--gc-sections")
endfunction()
