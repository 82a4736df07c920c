# Installation and the Debian package.
#
#   cmake --install build                 (DESTDIR=... for a staging folder)
#
# lays the program out as Debian wants it below QV_INSTALL_PREFIX (/usr): the program folder
# lib/quorvel/ (quorvel with its two modules, quorvel_guard when it is built, Plugins/, and links
# Lang/ and Style/ to the data in share/quorvel/, so the program finds them beside itself),
# bin/quorvel and bin/quorvel_guard as links into it, the manual pages and the package's
# documentation; and puts the desktop entry, the icon and the systemd units where the system looks
# for them. `cpack -G DEB` (in the build folder) packs the same tree. A development build runs
# from build/bin/ as it is.

# Where things go. Every destination is absolute (below DESTDIR when set), because the units, the
# desktop entry and the manual pages name these paths: the prefix is chosen when configuring.
set(QV_INSTALL_PREFIX "/usr" CACHE PATH "Where the program is installed and packaged (bin/, lib/quorvel/, share/quorvel/)")
set(QV_PROGRAM_DIR "${QV_INSTALL_PREFIX}/lib/quorvel")  # the program folder
set(QV_DATA_DIR "${QV_INSTALL_PREFIX}/share/quorvel")   # its architecture-independent data
set(QV_BIN_DIR "${QV_INSTALL_PREFIX}/bin")
set(QV_MAN_DIR "${QV_INSTALL_PREFIX}/share/man")
set(QV_DOC_DIR "${QV_INSTALL_PREFIX}/share/doc/quorvel")
# The system's places: absolute, below DESTDIR when set.
set(QV_XDG_DATA_DIR "/usr/share" CACHE PATH "Where desktop entries and icons go")
set(QV_SYSTEMD_SYSTEM_DIR "/lib/systemd/system" CACHE PATH "Where system units go")
set(QV_SYSTEMD_USER_DIR "/usr/lib/systemd/user" CACHE PATH "Where user units go")
# The maker's internet domain: the package maintainer's address, the AppStream id (reversed) and
# where software centres fetch the screenshots (docs/screenshots/ published there).
set(QV_VENDOR_DOMAIN "brindlework.example" CACHE STRING "The maker's internet domain")
# The package's maintainer: the .deb's Maintainer field and the changelog's signature. A station
# that builds its own package sets its own address here.
set(QV_PACKAGE_MAINTAINER "Quorvel developers <quorvel@${QV_VENDOR_DOMAIN}>" CACHE STRING
    "Maintainer of the .deb (name <address>)")
set(QV_SCREENSHOT_URL "https://${QV_VENDOR_DOMAIN}/quorvel/screenshots" CACHE STRING
    "Where the files of docs/screenshots/ are published (the AppStream metainfo names them)")
string(REPLACE "." ";" _qv_domain_parts "${QV_VENDOR_DOMAIN}")
list(REVERSE _qv_domain_parts)
list(JOIN _qv_domain_parts "." QV_APPSTREAM_ID)
string(TOLOWER "${QV_APPSTREAM_ID}.quorvel" QV_APPSTREAM_ID)
# The release the package is: the changelog's top entry names it (version and date), and the
# metainfo's release entry repeats it.
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/debian/changelog.in _qv_changelog_top LIMIT_COUNT 1)
if(NOT _qv_changelog_top MATCHES "^quorvel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/debian/changelog.in has no entry for version ${PROJECT_VERSION} at the top")
endif()
set(QV_RELEASE_DATE "2026-12-13")

foreach(unit quorvel@.service quorvel.service)
  configure_file(${CMAKE_SOURCE_DIR}/dist/systemd/${unit}.in ${CMAKE_BINARY_DIR}/dist/${unit} @ONLY)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/dist/quorvel.desktop.in ${CMAKE_BINARY_DIR}/dist/quorvel.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/quorvel.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/dist/${QV_APPSTREAM_ID}.metainfo.xml @ONLY)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name, no time
# stamp, the same bytes from every build). Built with the program, so cpack finds them.
set(_qv_gz_files)
foreach(page quorvel.1 quorvel_guard.1)
  configure_file(${CMAKE_SOURCE_DIR}/dist/man/${page}.in ${CMAKE_BINARY_DIR}/dist/man/${page} @ONLY)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)
foreach(file man/quorvel.1 man/quorvel_guard.1 changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dist/${file}.gz
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/dist/${file} > ${CMAKE_BINARY_DIR}/dist/${file}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/dist/${file} VERBATIM)
  list(APPEND _qv_gz_files ${CMAKE_BINARY_DIR}/dist/${file}.gz)
endforeach()
add_custom_target(qv_package_docs DEPENDS ${_qv_gz_files})
add_dependencies(quorvel qv_package_docs)

# What is installed is linked as Debian links its programs: every symbol bound at load time and the
# relocations read-only afterwards.
foreach(target quorvel quorvel_desktop quorvel_headless qv_ffmpeg quorvel_guard)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endforeach()

# The program folder.
install(TARGETS quorvel RUNTIME DESTINATION ${QV_PROGRAM_DIR})
install(TARGETS quorvel_desktop quorvel_headless qv_ffmpeg LIBRARY DESTINATION ${QV_PROGRAM_DIR})
if(TARGET quorvel_guard)
  install(TARGETS quorvel_guard RUNTIME DESTINATION ${QV_PROGRAM_DIR})
endif()
# Encoder programs a station adds itself are looked up here first.
install(DIRECTORY DESTINATION ${QV_PROGRAM_DIR}/Plugins)
# An installed program keeps its data in the user's data folder (the station "Default"), not in
# the program folder; a development build in build/bin/ has none and stays portable.
install(FILES ${CMAKE_SOURCE_DIR}/dist/uid.ini DESTINATION ${QV_PROGRAM_DIR})

# The data, and the links by which the program folder holds it (relative, so the tree can move).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Lang ${CMAKE_SOURCE_DIR}/Style DESTINATION ${QV_DATA_DIR})
file(RELATIVE_PATH _qv_data_from_program "${QV_PROGRAM_DIR}" "${QV_DATA_DIR}")
file(RELATIVE_PATH _qv_program_from_bin "${QV_BIN_DIR}" "${QV_PROGRAM_DIR}")
set(_qv_links "Lang=${_qv_data_from_program}/Lang@${QV_PROGRAM_DIR}"
              "Style=${_qv_data_from_program}/Style@${QV_PROGRAM_DIR}"
              "quorvel=${_qv_program_from_bin}/quorvel@${QV_BIN_DIR}")
if(TARGET quorvel_guard)
  list(APPEND _qv_links "quorvel_guard=${_qv_program_from_bin}/quorvel_guard@${QV_BIN_DIR}")
endif()
foreach(link IN LISTS _qv_links)
  string(REGEX MATCH "^([^=]+)=([^@]+)@(.+)$" _ "${link}")
  set(_qv_dir "\$ENV{DESTDIR}${CMAKE_MATCH_3}")
  install(CODE "
    file(MAKE_DIRECTORY \"${_qv_dir}\")
    file(REMOVE \"${_qv_dir}/${CMAKE_MATCH_1}\")
    message(STATUS \"Installing link: ${_qv_dir}/${CMAKE_MATCH_1} -> ${CMAKE_MATCH_2}\")
    file(CREATE_LINK \"${CMAKE_MATCH_2}\" \"${_qv_dir}/${CMAKE_MATCH_1}\" SYMBOLIC)")
endforeach()

# The system's places.
install(FILES ${CMAKE_BINARY_DIR}/dist/quorvel.desktop DESTINATION ${QV_XDG_DATA_DIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/ui/icons/quorvel.svg DESTINATION ${QV_XDG_DATA_DIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/dist/${QV_APPSTREAM_ID}.metainfo.xml DESTINATION ${QV_XDG_DATA_DIR}/metainfo)
install(FILES ${CMAKE_BINARY_DIR}/dist/quorvel@.service DESTINATION ${QV_SYSTEMD_SYSTEM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/dist/quorvel.service DESTINATION ${QV_SYSTEMD_USER_DIR})
install(FILES ${CMAKE_BINARY_DIR}/dist/man/quorvel.1.gz ${CMAKE_BINARY_DIR}/dist/man/quorvel_guard.1.gz
        DESTINATION ${QV_MAN_DIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/copyright ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${QV_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Brindlework)
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "broadcast logger: records one audio source around the clock")
set(CPACK_PACKAGE_DESCRIPTION [[
Quorvel records one audio source (a sound card, a PulseAudio or PipeWire
monitor, a JACK port or a network stream) around the clock through
command-line encoders (MP3, Ogg Vorbis, FLAC, Opus and others through ffmpeg)
into files that start at full clock minutes, one after the other without a gap:
a radio station's legal archive of what it broadcast.

It keeps an index of the archive with a built-in player, records by a weekly
schedule, alerts by e-mail when the input stays silent, writes cue sheets and
an event log, and removes old recordings when told to. It runs as a desktop
program with a window, or headless as a systemd service (quorvel@.service, one
instance per station) with a status check for monitoring (quorvel --status).
A guard program restarts a logger that hangs or vanishes.]])
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${QV_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries the programs link (dpkg-shlibdeps), and what they load at run time without linking
# it: Qt's platform and image plugins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6, adduser")
# The encoders the formats call, and the sound server's tools.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lame, vorbis-tools, ffmpeg, flac, opus-tools")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseaudio | pipewire-pulse, jackd2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs and modules are packed stripped; their debug symbols go into quorvel-dbgsym
# (a .ddeb, files under /usr/lib/debug/.build-id/).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/QuorvelDbgsym.cmake)
include(CPack)

# The installed tree and the package, checked by a script (scripts/check-install.sh).
add_test(NAME install_tree COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-install.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_tree PROPERTIES LABELS "e2e;install" TIMEOUT 600 RESOURCE_LOCK sound_server)
# cpack installs what the build made; it need not build every test program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
