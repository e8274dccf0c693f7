# veltrin_embed_files(<target> <file>...): compiles each file into <target> as a byte array, reachable
# as `std::string_view veltrin::detail::embedded_<name>()` where <name> is the file name made into a C
# identifier (index.html -> embedded_index_html). Editing a file regenerates and rebuilds its source.
function(veltrin_embed_files target)
    foreach(input IN LISTS ARGN)
        get_filename_component(input "${input}" ABSOLUTE)
        get_filename_component(name "${input}" NAME)
        string(MAKE_C_IDENTIFIER "${name}" id)
        set(output "${VELTRIN_GENERATED_DIR}/embedded/${id}.cpp")
        add_custom_command(
            OUTPUT "${output}"
            COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=embedded_${id}
                    -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
            DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
            COMMENT "Embedding ${name}"
            VERBATIM)
        target_sources(${target} PRIVATE "${output}")
    endforeach()
endfunction()
