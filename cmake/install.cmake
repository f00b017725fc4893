# What `cmake --install` lays out: the server, the tool, the client library
# with its headers, pkg-config file (tlm.pc) and CMake package (tlmConfig.cmake,
# targets tlm::tlm and tlm::tlm_static), the manual pages, the systemd units
# (the server's, and tlm-serve's for the metrics and the status page) and
# the sysusers.d entry, the logrotate entry, the configuration and the
# directories the service writes into.
#
# This file is read twice. The configure step declares the install rules
# (the part at the bottom). `cmake --install` reads it again through the
# install(CODE) rule below, with TLMD_INSTALL_STEP set, and runs the part that
# depends on the install prefix: the prefix may be given only then
# (`cmake --install build --prefix DIR`), so the unit, the INI file and the
# directories are made at that time. tlm.pc is made then too, as it names
# the prefix; the CMake package finds its prefix from where it lies.
#
# Where the directories go:
#   prefix /, /usr or /usr/local  /etc/tlmd, /var/lib/tlmd, /var/log/tlmd
#   any other prefix P            P/etc/tlmd, P/var/lib/tlmd, P/var/log/tlmd
# The state directory (the service's working directory) holds the clients'
# data files in its "data" subdirectory.

if(TLMD_INSTALL_STEP)
  # The install script sets no policies; include() keeps these to this file.
  cmake_policy(VERSION 3.20)

  # Installs one file made from a template of packaging/ at the absolute
  # path dest (DESTDIR is added here). With KEEP an existing file stays as
  # it is: an administrator may have edited it.
  function(tlmd_install_template template dest)
    cmake_parse_arguments(PARSE_ARGV 2 arg "KEEP" "" "")
    set(target "$ENV{DESTDIR}${dest}")
    if(arg_KEEP AND EXISTS "${target}")
      message(STATUS "Keeping: ${target}")
      return()
    endif()
    message(STATUS "Installing: ${target}")
    configure_file("${TLMD_INSTALL_SOURCE_DIR}/packaging/${template}" "${target}" @ONLY
                   NO_SOURCE_PERMISSIONS)
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${target}" PARENT_SCOPE)
  endfunction()

  # Copies a file as it is into the directory dir, unless one of its name is
  # there already.
  function(tlmd_install_kept source dir)
    get_filename_component(name "${source}" NAME)
    if(EXISTS "$ENV{DESTDIR}${dir}/${name}")
      message(STATUS "Keeping: $ENV{DESTDIR}${dir}/${name}")
      return()
    endif()
    # file(INSTALL) adds DESTDIR and enters the file in the install manifest.
    file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${source}")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
  endfunction()

  # tlm.pc, naming the install-time prefix and the library and include
  # directories under it (an absolute directory is taken as it is).
  function(tlmd_install_pkgconfig prefix)
    set(TLMD_PC_PREFIX "${prefix}")
    foreach(kind LIBDIR INCLUDEDIR)
      set(dir "${TLMD_INSTALL_${kind}}")
      if(NOT IS_ABSOLUTE "${dir}")
        set(dir "\${prefix}/${dir}")
      endif()
      set(TLMD_PC_${kind} "${dir}")
    endforeach()
    set(TLMD_PC_VERSION "${TLMD_INSTALL_VERSION}")
    cmake_path(APPEND prefix "${TLMD_INSTALL_LIBDIR}" "pkgconfig/tlm.pc" OUTPUT_VARIABLE pc)
    tlmd_install_template(tlm.pc.in "${pc}")
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
  endfunction()

  function(tlmd_install_step)
    # The install-time prefix as an absolute path without a trailing slash.
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    cmake_path(ABSOLUTE_PATH prefix NORMALIZE)
    string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

    if(prefix STREQUAL "/" OR prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
      set(system_prefix TRUE)
      set(base "/")
    else()
      set(system_prefix FALSE)
      set(base "${prefix}")
    endif()
    cmake_path(APPEND base "etc/tlmd" OUTPUT_VARIABLE TLMD_CONFDIR)
    cmake_path(APPEND base "var/lib/tlmd" OUTPUT_VARIABLE TLMD_STATEDIR)
    cmake_path(APPEND base "var/log/tlmd" OUTPUT_VARIABLE TLMD_LOGDIR)
    # An absolute CMAKE_INSTALL_SBINDIR replaces the prefix.
    cmake_path(APPEND prefix "${TLMD_INSTALL_SBINDIR}" OUTPUT_VARIABLE TLMD_SBINDIR)
    cmake_path(APPEND prefix "${TLMD_INSTALL_BINDIR}" OUTPUT_VARIABLE TLMD_BINDIR)
    cmake_path(APPEND prefix "lib/systemd/system" OUTPUT_VARIABLE unitdir)
    cmake_path(APPEND prefix "lib/sysusers.d" OUTPUT_VARIABLE sysusersdir)

    # The unit and the INI file take these paths as they are: systemd reads
    # blanks, quotes, '\', '%' and '$' specially, and DataDirs splits at ':'.
    if(prefix MATCHES "[ \t\"'\\\\%$:;]")
      message(WARNING "The install prefix \"${prefix}\" holds characters that "
              "tlmd.service or \"Orva LM.ini\" cannot carry as they are; edit both files.")
    endif()

    # The unit's writable paths. Under a system prefix systemd makes the
    # state and log directories and gives them to the service's user.
    if(system_prefix)
      set(TLMD_UNIT_WRITABLE "StateDirectory=tlmd\nLogsDirectory=tlmd")
    else()
      set(TLMD_UNIT_WRITABLE "ReadWritePaths=${TLMD_STATEDIR} ${TLMD_LOGDIR}")
    endif()
    # A prefix under a home or a temporary directory has to stay visible to
    # the service: ProtectHome=yes would hide it, PrivateTmp=yes would give
    # the service an empty /tmp in its place.
    set(TLMD_UNIT_PROTECT_HOME yes)
    if(prefix MATCHES "^/(home|root|run/user)(/|$)")
      set(TLMD_UNIT_PROTECT_HOME read-only)
    endif()
    set(TLMD_UNIT_PRIVATE_TMP yes)
    if(prefix MATCHES "^/(tmp|var/tmp)(/|$)")
      set(TLMD_UNIT_PRIVATE_TMP no)
    endif()

    tlmd_install_template(tlmd.service.in "${unitdir}/tlmd.service")
    tlmd_install_template(tlm-serve.service.in "${unitdir}/tlm-serve.service")
    tlmd_install_template(tlmd.sysusers.in "${sysusersdir}/tlmd.conf")
    tlmd_install_template("Orva LM.ini.in" "${TLMD_CONFDIR}/Orva LM.ini" KEEP)
    # logrotate reads /etc/logrotate.d; under another prefix the entry is
    # laid out beside the configuration, for the administrator to use.
    cmake_path(APPEND base "etc/logrotate.d/tlmd" OUTPUT_VARIABLE logrotate_entry)
    tlmd_install_template(tlmd.logrotate.in "${logrotate_entry}" KEEP)
    tlmd_install_pkgconfig("${prefix}")
    tlmd_install_kept("${TLMD_INSTALL_SOURCE_DIR}/examples/packs.txt" "${TLMD_CONFDIR}")
    tlmd_install_kept("${TLMD_INSTALL_SOURCE_DIR}/examples/reservations.txt" "${TLMD_CONFDIR}")
    foreach(dir "${TLMD_STATEDIR}/data" "${TLMD_LOGDIR}")
      message(STATUS "Installing: $ENV{DESTDIR}${dir}")
      file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
    endforeach()
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)

    # The service's user, and the directories it writes into given to it.
    # That changes the system itself, so it is done only for a system prefix,
    # by root, and not into a staging tree (DESTDIR, as packages are built).
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(CONCAT todo
        "create the system user tlmd (systemd-sysusers ${sysusersdir}/tlmd.conf), then "
        "chown tlmd:tlmd ${TLMD_STATEDIR} ${TLMD_STATEDIR}/data ${TLMD_LOGDIR}, "
        "make the administration key (tlm keygen ${TLMD_CONFDIR}/admin.key) and "
        "chown tlmd:tlmd ${TLMD_CONFDIR}/admin.key.")
    if(NOT system_prefix OR NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT uid STREQUAL "0")
      message(STATUS "tlmd: the service runs as the user tlmd; as root, ${todo}")
      return()
    endif()

    find_program(TLMD_SYSUSERS systemd-sysusers)
    if(TLMD_SYSUSERS)
      message(STATUS "Creating the user tlmd: ${TLMD_SYSUSERS} ${sysusersdir}/tlmd.conf")
      execute_process(COMMAND "${TLMD_SYSUSERS}" "${sysusersdir}/tlmd.conf"
                      COMMAND_ERROR_IS_FATAL ANY)
    else()
      execute_process(COMMAND id tlmd RESULT_VARIABLE no_user OUTPUT_QUIET ERROR_QUIET)
      if(no_user)
        message(STATUS "Creating the user tlmd with useradd")
        execute_process(
          COMMAND useradd --system --user-group --home-dir "${TLMD_STATEDIR}"
                  --no-create-home --shell /usr/sbin/nologin tlmd
          COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()
    message(STATUS "Giving ${TLMD_STATEDIR}, its data directory and ${TLMD_LOGDIR} to tlmd")
    execute_process(
      COMMAND chown tlmd:tlmd "${TLMD_STATEDIR}" "${TLMD_STATEDIR}/data" "${TLMD_LOGDIR}"
      COMMAND_ERROR_IS_FATAL ANY)
    # The server writes nothing under its configuration directory; earlier
    # installs let its group write there.
    execute_process(COMMAND chgrp root "${TLMD_CONFDIR}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod 0755 "${TLMD_CONFDIR}" COMMAND_ERROR_IS_FATAL ANY)
    set(key "${TLMD_CONFDIR}/admin.key")
    if(NOT EXISTS "${key}")
      message(STATUS "Making the administration key ${key}")
      execute_process(COMMAND "${TLMD_BINDIR}/tlm" keygen "${key}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND chown tlmd:tlmd "${key}" COMMAND_ERROR_IS_FATAL ANY)
  endfunction()

  tlmd_install_step()
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tlmd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS tlm_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tlm tlm_static EXPORT tlmTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/client/tlm.h ${CMAKE_SOURCE_DIR}/src/client/tlm_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tlm)

# find_package(tlm): the exported targets, the package file that loads them
# (and finds Threads, which both link) and its version, compatible within a
# major version as the shared library's SONAME is.
set(TLMD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tlm)
install(EXPORT tlmTargets NAMESPACE tlm:: DESTINATION ${TLMD_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tlmConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/tlmConfig.cmake INSTALL_DESTINATION ${TLMD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/tlmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/tlmConfig.cmake ${CMAKE_BINARY_DIR}/cmake/tlmConfigVersion.cmake
        DESTINATION ${TLMD_CMAKE_PACKAGE_DIR})

# The manual pages, compressed as Debian keeps them (-n: no name or time in
# the header, so that the same page makes the same file).
find_program(TLMD_GZIP gzip)
foreach(page tlmd.8 tlm.1 tlmd-packs.5 tlmd-usage.5)
  string(REGEX REPLACE ".*\\." "man" section_dir "${page}")
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  if(TLMD_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${TLMD_GZIP} -9 -n -c ${source} > ${out}
      DEPENDS ${source} VERBATIM)
    list(APPEND TLMD_MAN_OUTPUTS ${out})
  else()
    set(out ${source})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
endforeach()
add_custom_target(tlmd_man ALL DEPENDS ${TLMD_MAN_OUTPUTS})

# Last, so that the files it names (the sysusers.d entry) are in place.
install(CODE "
  set(TLMD_INSTALL_STEP ON)
  set(TLMD_INSTALL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TLMD_INSTALL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TLMD_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TLMD_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TLMD_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(TLMD_INSTALL_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_FILE}\")
  unset(TLMD_INSTALL_STEP)")
