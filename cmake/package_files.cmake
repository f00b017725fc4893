# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the Debian
# package, after the install step: the files only a package carries, under
# /usr/share: the copyright file, the changelog and the lintian overrides;
# and the static library without its debugging sections, as Debian ships
# one (CPACK_STRIP_FILES strips only the programs and the shared library).
# CPACK_TLMD_* come from CPackConfig.cmake (cmake/package.cmake).

set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/tlmd")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TLMD_COPYRIGHT}" "${doc}/copyright")

# One changelog entry for the version packaged, dated by SOURCE_DATE_EPOCH
# when that is set (string(TIMESTAMP) reads it), and compressed without a
# name or time in the gzip header, so the same tree gives the same file.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "tlmd (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9 -n -f "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

set(overrides "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_TLMD_SOURCE_DIR}/packaging/debian/lintian-overrides"
     "${overrides}/tlmd")

if(CPACK_TLMD_STRIP)
  file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/*.a")
  foreach(archive IN LISTS archives)
    execute_process(COMMAND "${CPACK_TLMD_STRIP}" --strip-debug --enable-deterministic-archives
                            "${archive}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
