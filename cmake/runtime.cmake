# The C++ runtime linked into the executable. On Windows: one self-contained executable, no
# mingw runtime DLLs to ship next to it. On Linux: scripts start the program often, and loading
# the C++ runtime dynamically costs about as much as the whole utility run (a sanitizer needs
# the shared runtime).
add_library(nivra_static_runtime INTERFACE)
if(WIN32)
  target_link_options(nivra_static_runtime INTERFACE -static -static-libgcc -static-libstdc++)
elseif(NOT NIVRA_SANITIZE)
  target_link_options(nivra_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

# Relative relocations packed (DT_RELR), where the linker and the C library take them: the
# loader then fixes the position-independent executable's thousands of pointers from a bitmap
# instead of one record each, a good part of a short run's start.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" NIVRA_LINKER_PACKS_RELOCS)
  if(NIVRA_LINKER_PACKS_RELOCS)
    target_link_options(nivra_static_runtime INTERFACE "LINKER:-z,pack-relative-relocs")
  endif()
endif()
