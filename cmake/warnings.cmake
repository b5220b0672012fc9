# Warning flags. The code is kept free of warnings with the Debian compiler in every build type;
# warnings become errors only where the project's own CI asks for it, never in a user's build:
# another compiler version may warn about things this one does not.
option(NIVRA_WERROR "Treat compiler warnings as errors (the project's CI turns this on)" OFF)
add_compile_options(-Wall -Wextra)
if(NIVRA_WERROR)
  add_compile_options(-Werror)
endif()
