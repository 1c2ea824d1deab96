# Install layout and the Debian package (`cpack -G DEB` in the build directory).
#
# Everything lands relative to the install prefix, so `cmake --install` into
# /usr/local and the package (prefix /usr) share one set of rules. The
# package's version is project(... VERSION ...); the programs print it too.
include(GNUInstallDirs)

set(KORVANA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korvana)
set(KORVANA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "udev rules directory, relative to the install prefix")

# The one version source, for --version of both programs (support/identity.h).
target_compile_definitions(korvana_support PUBLIC KORVANA_PACKAGE_VERSION="${PROJECT_VERSION}")

# The installed programs link only the libraries they call into, and their
# relocations are read-only once loaded (relro + bindnow).
foreach(program korvana korvana-cli)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE LINKER:--as-needed LINKER:-z,relro LINKER:-z,now)
  endif()
endforeach()

# The changelog's newest entry must be this version, or the package lies about itself.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog _korvana_changelog_top LIMIT_COUNT 1)
if(NOT _korvana_changelog_top MATCHES "^korvana \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with version ${PROJECT_VERSION}: "
    "add an entry for it")
endif()

# Its own component, so that a test can install the rule alone.
install(FILES packaging/70-korvana.rules DESTINATION ${KORVANA_UDEV_RULES_DIR} COMPONENT udev)

# Man pages and the changelog are compressed as Debian wants them (-n: no
# name or time stamp, so the package is reproducible).
set(_korvana_gz_dir ${CMAKE_BINARY_DIR}/packaging-gz)
set(_korvana_gz_outputs)
function(korvana_gzip source name)
  set(out ${_korvana_gz_dir}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_korvana_gz_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_korvana_gz_dir}/${name}
    COMMAND gzip -9nf ${_korvana_gz_dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  set(_korvana_gz_outputs ${_korvana_gz_outputs} ${out} PARENT_SCOPE)
endfunction()
korvana_gzip(${CMAKE_SOURCE_DIR}/docs/man/korvana-cli.1 korvana-cli.1)
if(KORVANA_GUI)
  korvana_gzip(${CMAKE_SOURCE_DIR}/docs/man/korvana.1 korvana.1)
endif()
korvana_gzip(${CMAKE_SOURCE_DIR}/packaging/debian/changelog changelog)
add_custom_target(korvana_compressed_docs ALL DEPENDS ${_korvana_gz_outputs})

install(FILES ${_korvana_gz_dir}/korvana-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(KORVANA_GUI)
  install(FILES ${_korvana_gz_dir}/korvana.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES packaging/bash-completion/korvana-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES README.md LICENSE THIRD_PARTY_NOTICES packaging/debian/copyright
  ${_korvana_gz_dir}/changelog.gz DESTINATION ${KORVANA_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${KORVANA_DOC_DIR}/docs
  FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE PATTERN "screenshots" EXCLUDE)
# The README shows the main window.
install(FILES docs/screenshots/main.png DESTINATION ${KORVANA_DOC_DIR}/docs/screenshots)

# --- the Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvana)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvana Update developers")
set(CPACK_PACKAGE_CONTACT "Korvana Update developers <korvana-update@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "update and configure the Korvana GPS speed-camera warner")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Korvana Update writes update packages (.dzk files) to the Korvana GPS
speed-camera warner with radar detector over USB: the program, the voice
prompts and the camera data, letting you choose provinces when the camera
data does not fit. It also edits the device's settings.
.
The package holds the desktop window korvana, the command-line tool
korvana-cli and a udev rule that gives the logged-in user access to the
device. A device simulator lets you try everything without the hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/korvana/korvana-update")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the desktop needs at run time beyond the libraries: udisks2 ejects the
# device's disk form for a user who is not root; the window's province names,
# dialogs and boxes are Chinese, so a CJK font; qt6-wayland gives it a native
# window on Wayland desktops.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2")
if(KORVANA_GUI)
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS
    ", fonts-noto-cjk | fonts-wqy-microhei | fonts-droid-fallback, qt6-wayland")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package with every install component in it (desktop included).
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# The man pages and the completion follow the commands and options korvana-cli has.
add_test(NAME desktop.docs
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/desktop/check_docs.sh ${CMAKE_BINARY_DIR}
    ${CMAKE_SOURCE_DIR})
set_tests_properties(desktop.docs PROPERTIES LABELS unit)
