# Resources of the Windows programs: the version details of every program, from the one
# version of the project, and the event message table of the service.
set(QAV_PRODUCT "Qavlin Server")
set(QAV_COMPANY "Qavlin Server Team")
set(QAV_COPYRIGHT "Copyright (C) 2026 Qavlin Server Team")
set(QAV_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," QAV_VERSION_COMMAS "${QAV_VERSION_DOTS}")

# qav_version_resource(TARGET "What the program does")
function(qav_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    set(QAV_PROGRAM ${target})
    set(QAV_DESCRIPTION "${description}")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

# qav_message_table(TARGET FILE.mc): compiles the message file with windmc and links the
# table into the program.
function(qav_message_table target mc)
    if(NOT WIN32)
        return()
    endif()
    string(REGEX REPLACE "windres$" "windmc" windmc "${CMAKE_RC_COMPILER}")
    get_filename_component(name ${mc} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_mc)
    add_custom_command(
        OUTPUT ${out}/${name}.rc ${out}/${name}.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${windmc} -h ${out} -r ${out} ${mc}
        DEPENDS ${mc}
        COMMENT "Compiling the message table ${name}.mc")
    target_sources(${target} PRIVATE ${out}/${name}.rc)
    set_source_files_properties(${out}/${name}.rc PROPERTIES COMPILE_FLAGS "-I ${out}")
endfunction()
