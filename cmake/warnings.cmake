# Warning flags, as an interface target that each of the project's own targets links privately:
# they reach our sources and never a third party's (GoogleTest built from its sources keeps its
# own flags). The code is kept free of warnings with the Debian compiler in every build type;
# warnings become errors only where the project's own CI asks for it, never in a user's build:
# another compiler version may warn about things this one does not.
option(NIVRA_WERROR "Treat compiler warnings as errors (the project's CI turns this on)" OFF)
add_library(nivra_warnings INTERFACE)
target_compile_options(nivra_warnings INTERFACE -Wall -Wextra $<$<BOOL:${NIVRA_WERROR}>:-Werror>)
