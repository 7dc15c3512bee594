# The Windows version resource and application manifest of the library and its programs: the
# version Explorer shows on the file's Details page, and the manifest that tells Windows which
# versions the program was made for (without one, Windows 10 and 11 run it in a compatibility mode
# and scale its windows as a bitmap).
#
#   tumo_win_resource(TARGET DESCRIPTION "text" [VERSION x.y.z])
#
# VERSION defaults to PROJECT_VERSION. Does nothing outside Windows builds.
set(tumo_win_resource_dir ${CMAKE_CURRENT_LIST_DIR})

function(tumo_win_resource target)
    if(NOT WIN32)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;VERSION" "")
    if(NOT arg_VERSION)
        set(arg_VERSION ${PROJECT_VERSION})
    endif()
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" matched "${arg_VERSION}")
    if(NOT matched)
        message(FATAL_ERROR "tumo_win_resource: version '${arg_VERSION}' is not x.y.z")
    endif()
    set(TUMO_RC_VERSION ${arg_VERSION})
    set(TUMO_RC_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
    set(TUMO_RC_DESCRIPTION "${arg_DESCRIPTION}")
    get_target_property(type ${target} TYPE)
    get_target_property(prefix ${target} PREFIX)
    get_target_property(output ${target} OUTPUT_NAME)
    if(NOT output)
        set(output ${target})
    endif()
    if(NOT prefix)
        set(prefix "")
    endif()
    if(type STREQUAL "SHARED_LIBRARY")
        set(TUMO_RC_FILE_NAME "${prefix}${output}.dll")
        set(TUMO_RC_FILE_TYPE "0x2L") # VFT_DLL
        # A DLL's own manifest (resource 2) names the Windows versions only; the DPI behaviour and the
        # execution level are the program's.
        set(TUMO_RC_MANIFEST_ID 2)
        set(TUMO_RC_MANIFEST_EXTRA "")
    elseif(type STREQUAL "EXECUTABLE")
        set(TUMO_RC_FILE_NAME "${output}.exe")
        set(TUMO_RC_FILE_TYPE "0x1L") # VFT_APP
        set(TUMO_RC_MANIFEST_ID 1)
        file(READ ${tumo_win_resource_dir}/tumo-program.manifest.part TUMO_RC_MANIFEST_EXTRA)
    else()
        message(FATAL_ERROR "tumo_win_resource: ${target} is neither a DLL nor a program")
    endif()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resource)
    set(TUMO_RC_MANIFEST_FILE ${dir}/${TUMO_RC_FILE_NAME}.manifest)
    configure_file(${tumo_win_resource_dir}/tumo.manifest.in ${TUMO_RC_MANIFEST_FILE} @ONLY)
    configure_file(${tumo_win_resource_dir}/tumo.rc.in ${dir}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${dir}/${target}.rc)
    # windres reads the manifest while compiling the .rc: a change of it builds the resource again.
    set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${TUMO_RC_MANIFEST_FILE})
endfunction()
