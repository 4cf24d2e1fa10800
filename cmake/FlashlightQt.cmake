# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# The one place that knows which Qt the tree builds against. Everything else
# names the versionless targets (Qt::Core, Qt::DBus, Qt::Test) and functions
# (qt_add_dbus_interface), which Qt 5.15 and Qt 6 both define; the tools,
# which have none, are Qt${QT_MAJOR_VERSION}::<tool>.
#
# Qt 5 is the default: a phone's platform brings the Qt 5 resource policy
# library. -DQT_MAJOR_VERSION=6 builds everything against Qt 6, the resource
# policy library as libresourceqt6.
set(QT_MAJOR_VERSION 5 CACHE STRING "The major version of Qt to build against: 5 or 6")
set_property(CACHE QT_MAJOR_VERSION PROPERTY STRINGS 5 6)
if(QT_MAJOR_VERSION STREQUAL "5")
    set(FLASHLIGHT_QT_MINIMUM 5.15)
elseif(QT_MAJOR_VERSION STREQUAL "6")
    # Debian 12's.
    set(FLASHLIGHT_QT_MINIMUM 6.4)
else()
    message(FATAL_ERROR "QT_MAJOR_VERSION is ${QT_MAJOR_VERSION}: give 5 or 6")
endif()

# flashlight_find_qt(<component>...) finds those modules of the chosen Qt.
macro(flashlight_find_qt)
    find_package(Qt${QT_MAJOR_VERSION} ${FLASHLIGHT_QT_MINIMUM} REQUIRED COMPONENTS ${ARGN})
endmacro()

flashlight_find_qt(Core DBus)

# Where QML modules are installed, relative to the prefix: Qt's own folder
# with the prefix /usr on Debian (lib/<multiarch>/qt5/qml, .../qt6/qml).
set(FLASHLIGHT_QML_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/qt${QT_MAJOR_VERSION}/qml CACHE STRING
    "Where the QML modules are installed, relative to CMAKE_INSTALL_PREFIX")
# The build tree's QML import path: each module lands in a folder named by
# its URI below it, as in the installed tree.
set(FLASHLIGHT_QML_BUILD_DIR ${CMAKE_BINARY_DIR}/qml)

# flashlight_add_qml_module(<plugin target> URI <uri> VERSION <version>
#     CLASS_NAME <plugin class> SOURCES <file>... QML_FILES <file>...
#     QT5_SOURCES <file>...)
#
# A QML module as one plugin, in the build tree's import path and installed
# into Qt's. Qt 6 describes it with qt_add_qml_module, from the classes'
# QML_ELEMENT and QML_SINGLETON marks; Qt 5 loads the QQmlExtensionPlugin
# of QT5_SOURCES, which registers them, by the qmldir written here.
function(flashlight_add_qml_module target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "URI;VERSION;CLASS_NAME" "SOURCES;QML_FILES;QT5_SOURCES")
    string(REPLACE "." "/" uri_dir ${arg_URI})
    set(output_dir ${FLASHLIGHT_QML_BUILD_DIR}/${uri_dir})
    set(install_dir ${FLASHLIGHT_QML_INSTALL_DIR}/${uri_dir})
    if(QT_MAJOR_VERSION STREQUAL "6")
        add_library(${target} MODULE)
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
        qt_add_qml_module(${target}
            URI ${arg_URI}
            VERSION ${arg_VERSION}
            PLUGIN_TARGET ${target}
            CLASS_NAME ${arg_CLASS_NAME}
            OUTPUT_DIRECTORY ${output_dir}
            TYPEINFO plugins.qmltypes
            SOURCES ${arg_SOURCES}
            QML_FILES ${arg_QML_FILES})
        install(FILES ${output_dir}/qmldir ${output_dir}/plugins.qmltypes DESTINATION ${install_dir})
    else()
        add_library(${target} MODULE ${arg_SOURCES} ${arg_QT5_SOURCES})
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
        set(qmldir "module ${arg_URI}\nplugin ${target}\nclassname ${arg_CLASS_NAME}\n")
        foreach(file IN LISTS arg_QML_FILES)
            get_filename_component(type ${file} NAME_WE)
            string(APPEND qmldir "${type} ${arg_VERSION} ${file}\n")
            configure_file(${file} ${output_dir}/${file} COPYONLY)
        endforeach()
        file(WRITE ${output_dir}/qmldir ${qmldir})
        install(FILES ${output_dir}/qmldir DESTINATION ${install_dir})
    endif()
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${output_dir}
        PREFIX lib)
    # The page as a file too, so that qmlscene or qml shows it on its own.
    install(FILES ${arg_QML_FILES} DESTINATION ${install_dir})
    install(TARGETS ${target} LIBRARY DESTINATION ${install_dir})
endfunction()
