# The portable server (VELTRIN_PORTABLE): included after veltrin-server is defined.
#
# The GCC runtime is linked in; src/portable/glibc_compat.cpp keeps its references to glibc at 2.34.
target_link_options(veltrin-server PRIVATE -static-libstdc++ -static-libgcc)
target_sources(veltrin-server PRIVATE ${PROJECT_SOURCE_DIR}/src/portable/glibc_compat.cpp)

# mimalloc compiled from its source tree as one object (static.c includes the rest) and linked as an
# object, not from an archive: its malloc, free and operator new then take the place of glibc's for the
# whole process, libraries opened later (libcurl, OpenSSL) included, as the shared libmimalloc does.
if(VELTRIN_MIMALLOC)
    if(NOT EXISTS "${VELTRIN_MIMALLOC_SOURCE}/src/static.c")
        message(FATAL_ERROR "VELTRIN_PORTABLE needs VELTRIN_MIMALLOC_SOURCE, mimalloc's source tree "
                            "(scripts/release-deps fetches Debian's); got '${VELTRIN_MIMALLOC_SOURCE}'")
    endif()
    enable_language(C)
    add_library(veltrin_mimalloc OBJECT ${VELTRIN_MIMALLOC_SOURCE}/src/static.c)
    target_include_directories(veltrin_mimalloc PRIVATE ${VELTRIN_MIMALLOC_SOURCE}/include)
    # The flags of mimalloc's own build for an overriding library.
    target_compile_definitions(veltrin_mimalloc PRIVATE MI_MALLOC_OVERRIDE MI_STATIC_LIB)
    target_compile_options(veltrin_mimalloc PRIVATE -fvisibility=hidden -ftls-model=initial-exec
                                                    -fno-builtin-malloc -w)
    target_sources(veltrin-server PRIVATE $<TARGET_OBJECTS:veltrin_mimalloc>)
endif()
