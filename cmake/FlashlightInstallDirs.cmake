# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Where the installed pieces go, beyond what GNUInstallDirs names.

# libresourceqt5 is for this project's programs only: a phone brings its own
# public libresourceqt5, which a copy in the linker's path would clash with.
# Debian accepts a private folder named after the package.
set(FLASHLIGHT_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${PROJECT_NAME})

# The folder GStreamer scans for plug-ins, taken from its own prefix to ours.
pkg_get_variable(GST_PLUGINS_DIR gstreamer-1.0 pluginsdir)
pkg_get_variable(GST_PREFIX gstreamer-1.0 prefix)
set(gst_plugins_subdir ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)
if(GST_PLUGINS_DIR AND GST_PREFIX)
    file(RELATIVE_PATH gst_relative ${GST_PREFIX} ${GST_PLUGINS_DIR})
    if(NOT gst_relative MATCHES "^\\.\\.")
        set(gst_plugins_subdir ${gst_relative})
    endif()
endif()
set(FLASHLIGHT_GST_PLUGINDIR ${gst_plugins_subdir} CACHE STRING
    "Where the camera plug-ins are installed, relative to CMAKE_INSTALL_PREFIX")

set(FLASHLIGHT_FULL_GST_PLUGINDIR ${FLASHLIGHT_GST_PLUGINDIR})
if(NOT IS_ABSOLUTE ${FLASHLIGHT_FULL_GST_PLUGINDIR})
    set(FLASHLIGHT_FULL_GST_PLUGINDIR ${CMAKE_INSTALL_PREFIX}/${FLASHLIGHT_FULL_GST_PLUGINDIR})
endif()
# Under another prefix than GStreamer's (/usr/local, /opt) that folder is not
# one GStreamer scans: the installed service is told it in GST_PLUGIN_PATH.
set(FLASHLIGHT_INSTALLED_PLUGIN_PATH "")
if(FLASHLIGHT_STANDINS AND NOT FLASHLIGHT_FULL_GST_PLUGINDIR STREQUAL GST_PLUGINS_DIR)
    set(FLASHLIGHT_INSTALLED_PLUGIN_PATH ${FLASHLIGHT_FULL_GST_PLUGINDIR})
endif()

set(FLASHLIGHT_DBUS_SERVICESDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
set(FLASHLIGHT_DBUS_INTERFACESDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces)
# systemd looks for user units of packages in <prefix>/lib/systemd/user, not
# in the multiarch library folder.
set(FLASHLIGHT_SYSTEMD_USERUNITDIR lib/systemd/user)

# Installs an executable that links libresourceqt5 into the folder `dir`
# (relative to the prefix), finding the library relative to itself so that
# the installed tree can move as a whole.
function(flashlight_install_program target dir)
    set(full_dir ${dir})
    if(NOT IS_ABSOLUTE ${dir})
        set(full_dir ${CMAKE_INSTALL_PREFIX}/${dir})
    endif()
    file(RELATIVE_PATH to_libs ${full_dir} ${CMAKE_INSTALL_FULL_LIBDIR}/${PROJECT_NAME})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libs}")
    install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()
