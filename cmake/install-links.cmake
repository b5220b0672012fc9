# Install step: links on the PATH to the installed executables.
# In: NIVRA_APPDIR (absolute, or relative to the prefix), NIVRA_BINDIR (relative to the prefix),
# NIVRA_PROGRAMS (the executables' names); CMAKE_INSTALL_PREFIX and DESTDIR as the install step
# has them.
set(destdir "$ENV{DESTDIR}")
set(bindir "${CMAKE_INSTALL_PREFIX}/${NIVRA_BINDIR}")
file(MAKE_DIRECTORY "${destdir}${bindir}")
foreach(program IN LISTS NIVRA_PROGRAMS)
  if(IS_ABSOLUTE "${NIVRA_APPDIR}")
    set(target "${NIVRA_APPDIR}/${program}")
  else()
    file(RELATIVE_PATH target "${bindir}" "${CMAKE_INSTALL_PREFIX}/${NIVRA_APPDIR}/${program}")
  endif()
  set(link "${destdir}${bindir}/${program}")
  message(STATUS "Installing: ${link} -> ${target}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endforeach()
