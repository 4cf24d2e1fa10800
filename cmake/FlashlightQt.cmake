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
