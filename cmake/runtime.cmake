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
