# Translations: Qt Linguist sources (.ts) under translations/, compiled with lrelease at build time
# and embedded as a Qt resource. lrelease runs on the build machine, also in a cross build, so it is
# found as a program rather than through a package of the target's Qt.
#
#   tumo_add_translations(TARGET NAME PREFIX ts...)
#
# compiles each .ts into NAME's folder of the build tree, embeds the .qm files in TARGET under the
# resource folder :/PREFIX (Q_INIT_RESOURCE(NAME) makes sure a static archive keeps them) and sets
# NAME_QM_FILES in the caller's scope to the .qm files, for install().
include_guard(GLOBAL)

find_program(TUMO_LRELEASE NAMES lrelease-qt5 lrelease HINTS /usr/lib/qt5/bin
    DOC "Qt 5 lrelease, which compiles the translations (Debian: qttools5-dev-tools)")
if(NOT TUMO_LRELEASE)
    message(FATAL_ERROR "lrelease not found: install Qt 5's Linguist tools (Debian: qttools5-dev-tools)")
endif()

function(tumo_add_translations target name prefix)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(qm_files "")
    set(entries "")
    foreach(ts ${ARGN})
        get_filename_component(ts ${ts} ABSOLUTE)
        get_filename_component(base ${ts} NAME_WE)
        set(qm ${dir}/${base}.qm)
        add_custom_command(OUTPUT ${qm}
            COMMAND ${TUMO_LRELEASE} -silent ${ts} -qm ${qm}
            DEPENDS ${ts}
            COMMENT "Compiling the translation ${base}.qm"
            VERBATIM)
        list(APPEND qm_files ${qm})
        string(APPEND entries "        <file>${base}.qm</file>\n")
    endforeach()
    set(qrc ${dir}/${name}.qrc)
    file(CONFIGURE OUTPUT ${qrc}
        CONTENT "<RCC>\n    <qresource prefix=\"/${prefix}\">\n${entries}    </qresource>\n</RCC>\n")
    set(cpp ${dir}/qrc_${name}.cpp)
    add_custom_command(OUTPUT ${cpp}
        COMMAND Qt5::rcc --name ${name} --output ${cpp} ${qrc}
        DEPENDS ${qrc} ${qm_files}
        COMMENT "Embedding the translations of ${target}"
        VERBATIM)
    set_source_files_properties(${cpp} PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
    target_sources(${target} PRIVATE ${cpp})
    set(${name}_QM_FILES ${qm_files} PARENT_SCOPE)
endfunction()
