# Warnings for every target of ours: linked PRIVATE so they never leak into consumers.
add_library(veltrin_warnings INTERFACE)
target_compile_options(veltrin_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wno-unused-parameter)
if(VELTRIN_WARNINGS_AS_ERRORS)
    target_compile_options(veltrin_warnings INTERFACE -Werror)
endif()
