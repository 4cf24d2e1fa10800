# One Debian package, velto-flashlight, of everything `cmake --install` lays
# out: `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr.
# scripts/package.sh builds it with Debian's hardening flags and checks it.

set(FLASHLIGHT_DEBIAN_RELEASE 1)

# The Debian changelog names the package version; a new project version
# needs a new entry there.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian changelog_head LIMIT_COUNT 1)
set(debian_version ${PROJECT_VERSION}-${FLASHLIGHT_DEBIAN_RELEASE})
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(${debian_version}\\) ")
    message(FATAL_ERROR "packaging/changelog.Debian does not start with version ${debian_version}")
endif()

set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
# -n leaves the timestamp out, so that the package is reproducible.
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian > ${changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian
    VERBATIM)
add_custom_target(flashlight-changelog ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(FLASHLIGHT_STANDINS)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PROJECT_NAME})
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR Velto)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera flash LED as a torch for the system settings")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A session-bus service, started on demand, that switches the camera's flash
LED on and off as a torch for the system settings. It asks the session's
resource policy manager for the camera first, so that a camera application
always wins.

The package also holds stand-ins for what a phone's platform provides: a
resource policy manager with its client library and a command-line client,
and GStreamer camera plug-ins that drive a Linux LED class device.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velto <dev@velto.example>")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FLASHLIGHT_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR}/${PROJECT_NAME})
# The service lives on the session bus and is started by it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
