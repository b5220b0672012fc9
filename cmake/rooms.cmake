# The rooms of src/: one static library per folder, on floors
#
#   platform (1) < framework (2), netport (2) < comm (3) < dialogue (4) < app (5)
#
# and a room uses only rooms on lower floors: netport (the network ports) stands beside the
# framework and uses platform alone; app composes it in front of the system's serial driver. Each room's headers are included as
# "<room>/<file>.hpp" through an include folder of its own in the build tree, which holds
# nothing but a link to the room's folder. A library links (privately) the rooms below it and
# so sees their headers and its own, and no others: an include of a higher room is a compile
# error ("No such file or directory"), not a review finding.
set(NIVRA_ROOM_INCLUDES ${PROJECT_BINARY_DIR}/rooms)

# nivra_room(NAME LINKS <lower rooms...> SOURCES <sources...>): the library nivra_<NAME> of
# src/<NAME>.
function(nivra_room name)
  cmake_parse_arguments(PARSE_ARGV 1 ROOM "" "" "LINKS;SOURCES")
  set(root ${NIVRA_ROOM_INCLUDES}/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  add_library(nivra_${name} STATIC ${ROOM_SOURCES})
  target_include_directories(nivra_${name} PUBLIC ${root})
  target_link_libraries(nivra_${name} PRIVATE nivra_warnings)
  foreach(lower IN LISTS ROOM_LINKS)
    target_link_libraries(nivra_${name} PRIVATE nivra_${lower})
  endforeach()
endfunction()
